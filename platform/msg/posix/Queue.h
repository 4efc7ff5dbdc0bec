// What only the POSIX stand-in needs of the thread's queue: descriptor sources that wake it,
// tasks run on another thread's loop, the UI's share of every pass, and a posted message with a
// check before dispatch. Used by platform/sock/posix, platform/ui/posix and their tests; Windows
// has user32's own queue instead.
#pragma once

#include <functional>

#include "platform/msg/Messages.h"

// ---- sources that wake the queue -------------------------------------------
// A source is a descriptor polled for Events (POLLIN, POLLOUT) on this thread; when ready,
// OnReady runs inside ProcessMessages before the queue is dispatched. Events 0: not watched.
// A descriptor closed while still registered is reported once with POLLNVAL and then no longer
// watched, so it cannot keep the loop awake. Ids are process-wide; the calls act on the
// calling thread's sources. AddSource gives 0 for a negative descriptor.
using TSourceId = int;
TSourceId AddSource(int Fd, short Events, std::function<void(short Revents)> OnReady);
void SetSourceEvents(TSourceId Id, short Events);
void RemoveSource(TSourceId Id);

// Runs Task on the loop of the thread that owns Queue (see CurrentThreadQueue), from any thread,
// in order with the messages posted there. A task for a thread that has ended is dropped.
using TQueueHandle = void*;
TQueueHandle CurrentThreadQueue();
void RunOnQueue(TQueueHandle Queue, std::function<void()> Task);

// The UI's share of every pass, for the calling thread: Pump runs once per ProcessMessages
// (after dispatch); HasPending tells WaitMessage not to block (events already read from the
// display). Empty functions remove them.
void SetPumpHooks(std::function<void()> Pump, std::function<bool()> HasPending);

// As PostMessageA, with a check run on the window's thread just before dispatch: returning
// false drops the message (a cancelled look-up uses this to keep its result from landing).
bool PostMessageChecked(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam,
                        std::function<bool()> BeforeDispatch);
