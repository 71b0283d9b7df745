// The exported alarm functions: thin C entry points over dlk::timer.
#include "dlk_timer.h"

#include "Framework/Timer/alarm_service.h"
#include "Framework/Timer/repeat_mode.h"
#include "common/c_boundary.h"

extern "C" {

DLK_API int AlarmTimerInit(uv_loop_t* loop) noexcept {
    return dlk::guarded(static_cast<int>(UV_ENOMEM), [&] { return dlk::timer::init(loop); });
}

// Alarms stay in the table: the service stops the tick and, if a loop was given before, starts it
// again there with ids counting from 1.
DLK_API void AlarmTimerCleanup(void) noexcept {
    dlk::guarded([] { dlk::timer::cleanup(); });
}

DLK_API int AlarmTimerAdd(int year, int month, int day, int hour, int minute, int second,
                          uint32_t weekDayMask, RepeatMode repMode, OnTimerCb pOnTimerCb,
                          int priority, void* pUserData, int* pErrno) noexcept {
    return dlk::guarded(-1, [&] {
        // Value-initialised because add copies the whole record, including fields not assigned
        // below, such as timerId and timestamp.
        AlarmTimerItem request{};
        request.year = year;
        request.month = month;
        request.day = day;
        request.hour = hour;
        request.minute = minute;
        request.second = second;
        request.weekDayMask = weekDayMask;
        request.repMode = repMode;
        request.pOnTimerCb = pOnTimerCb;
        request.priority = priority;
        request.pUserData = pUserData;
        return dlk::timer::add(request, pErrno);
    });
}

// Returns the id itself on success; -2 is also the result for an id that is not in the table.
DLK_API int AlarmTimerRemove(uint32_t timerId) noexcept {
    return dlk::guarded(-2, [&] { return dlk::timer::remove(timerId); });
}

// The result points to a string constant, so the caller must not free it.
DLK_API const char* DumpTimerRepeatModeString(uint32_t mode) noexcept {
    return dlk::timer::repeatModeName(mode);
}

}  // extern "C"
