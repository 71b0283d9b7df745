#include "log/log_service.h"

#include "log/log_backup.h"
#include "log/log_output.h"

namespace dlk::log {

int runLogService() noexcept {
    startOutputThread();
    // The backup worker is started after the output thread; its result is
    // the service's result.
    return startBackupWorker();
}

}  // namespace dlk::log
