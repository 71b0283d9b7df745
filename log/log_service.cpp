#include "log/log_service.h"

#include "log/log_output.h"

namespace dlk::log {

int runLogService() noexcept {
    startOutputThread();
    // The backup worker is started here, after the output thread; its
    // result becomes the service's result. Until there is a backup worker
    // there is nothing to start and the service reports success.
    return 0;
}

}  // namespace dlk::log
