// Hidden windows and per-thread message queues over poll() and an eventfd.
//
// Every thread that makes a window or asks for its queue gets one: a FIFO of posted messages
// and tasks, its timers, its descriptor sources and an eventfd that other threads write to
// wake it. Window handles and queue handles are serial numbers that are never reused, so a
// stale handle finds nothing rather than somebody else's window.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/msg/posix/Queue.h"

namespace {

constexpr UINT TimerMinimum = 10;
constexpr UINT TimerMaximum = 0x7FFFFFFF;
// The most extra bytes a window class may ask for, as on Windows.
constexpr int MaxWindowExtraBytes = 1024;

// A steady clock: setting the system's time of day does not move due timers or deadlines. Due
// times, the deadline in WaitMessage and GetTickCount64 share it and can be compared.
uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// One queue entry of three kinds: a posted message, a WM_TIMER or a task. ProcessMessages looks at
// Task first; a task leaves Wnd null, so no window lookup applies to it.
struct TEntry {
    HWND Wnd = nullptr;
    UINT Msg = 0;
    WPARAM W = 0;
    LPARAM L = 0;
    // Runs on the window's thread with no lock held; empty means dispatch without asking.
    std::function<bool()> Check;
    std::function<void()> Task;  // set: a RunOnQueue task, not a message
    uint64_t TimerSerial = 0;    // set: the WM_TIMER of that timer
};

// Wnd and Id together identify a timer for callers. Serial ties it to its queued WM_TIMER: setting
// the timer again keeps the serial, killing and setting it makes a new one.
struct TTimerRec {
    HWND Wnd;
    UINT_PTR Id;
    uint64_t IntervalUs;
    uint64_t DueUs;
    uint64_t Serial;
    // True from the moment GenerateTimers queues the tick until ProcessMessages takes it out.
    // Meanwhile no second tick is queued.
    bool Pending;
};

struct TSource {
    TSourceId Id;
    int Fd;
    short Events;
    // Shared, so that PollSources can hold the function while it runs, even if it removes its own
    // source and the record is erased.
    std::shared_ptr<std::function<void(short)>> OnReady;
};

struct TQueue {
    uint64_t Serial = 0;
    std::thread::id Owner;
    int WakeFd = -1;

    std::mutex Mutex;  // guards Posted, Timers and Dead; the rest is the owner's alone
    std::deque<TEntry> Posted;
    std::vector<TTimerRec> Timers;
    // Set under Mutex in the same step that empties Posted. Post and RunOnQueue test it under that
    // lock, so nothing is appended once the thread has let go of its queue.
    bool Dead = false;

    std::vector<TSource> Sources;
    std::function<void()> Pump;
    std::function<bool()> HasPending;

    // Call it after the entry is in Posted: the write makes WakeFd readable and ends the owner's
    // poll, and the owner then looks at Posted.
    void Wake() {
        if (std::this_thread::get_id() == Owner) return;  // the owner is not blocked: it is posting
        const uint64_t One = 1;
        // Only an interrupted write is repeated. A full counter also fails on this non-blocking
        // descriptor, but then it is readable already and the owner wakes anyway.
        while (::write(WakeFd, &One, sizeof One) < 0 && errno == EINTR) {
        }
    }
    // One read sets the eventfd's counter back to zero, however many writes came before. With
    // nothing written the read fails at once instead of blocking. Left undrained, the descriptor
    // would end every later poll immediately.
    void DrainWake() {
        uint64_t V;
        while (::read(WakeFd, &V, sizeof V) < 0 && errno == EINTR) {
        }
    }
};

// Held by shared pointer: a caller that has looked it up may go on using Proc and Extra after
// DestroyWindow has taken it out of the table.
struct TWindow {
    HWND Handle;
    WNDPROC Proc;
    // Its size is fixed at creation; the bytes are read and written under the mutex of the global
    // tables.
    std::vector<unsigned char> Extra;
    std::shared_ptr<TQueue> Queue;
};

// Name owns the text that Class.lpszClassName points to. Records are not removed once registered,
// so the pointer handed out by GetClassInfoA stays valid.
struct TClassRec {
    WNDCLASSA Class;
    std::string Name;
};

// Process-wide tables. Never destroyed, so that objects freed late at exit still find them.
struct TGlobals {
    // Guards the three maps and the windows' extra bytes. It and a queue's Mutex are taken one
    // after the other, never nested, and neither is held while a window procedure, check or task
    // runs.
    std::mutex Mutex;
    std::map<std::string, std::unique_ptr<TClassRec>> Classes;  // key: name + instance
    std::map<uintptr_t, std::shared_ptr<TWindow>> Windows;
    // Weak, so that the table does not keep the queue of an ended thread alive.
    std::map<uint64_t, std::weak_ptr<TQueue>> Queues;
    // The counters start at 1, which leaves 0 free to mean no window, no queue, no timer tick and
    // no source.
    std::atomic<uintptr_t> NextWindow{1};
    std::atomic<uint64_t> NextQueue{1};
    std::atomic<uint64_t> NextTimer{1};
    std::atomic<int> NextSource{1};
};

TGlobals& G() {
    static TGlobals* Globals = new TGlobals;
    return *Globals;
}

// The zero byte cannot occur inside a C string, so name and instance cannot run together: "A1"
// with instance 2 and "A" with instance 12 give different keys.
std::string ClassKey(const char* Name, HINSTANCE Instance) {
    return std::string(Name) + '\0' + std::to_string(reinterpret_cast<uintptr_t>(Instance));
}

// The calling thread's queue, made on first use; none once the thread is ending.
thread_local bool TQueueGone = false;

// Its destructor runs when the thread ends and takes apart the queue with all that hangs on it.
// The thread's windows go without a WM_DESTROY.
struct TQueueHolder {
    std::shared_ptr<TQueue> Queue;
    ~TQueueHolder() {
        // Set first: code run by the clean-up below, or by thread-local destructors after it, gets
        // no queue from ThisQueue instead of making a new one.
        TQueueGone = true;
        if (!Queue) return;
        // The entries are moved here and freed when the destructor returns, outside the lock,
        // since their functions may run code of their own when destroyed.
        std::deque<TEntry> Dropped;
        {
            std::lock_guard<std::mutex> Lock(Queue->Mutex);
            Queue->Dead = true;
            Dropped.swap(Queue->Posted);
            Queue->Timers.clear();
        }
        std::vector<std::shared_ptr<TWindow>> Orphans;
        {
            std::lock_guard<std::mutex> Lock(G().Mutex);
            G().Queues.erase(Queue->Serial);
            for (auto It = G().Windows.begin(); It != G().Windows.end();) {
                if (It->second->Queue == Queue) {
                    Orphans.push_back(It->second);
                    It = G().Windows.erase(It);
                } else {
                    ++It;
                }
            }
        }
        // Forgets the records only; the descriptors themselves stay open.
        Queue->Sources.clear();
        Queue->Pump = nullptr;
        Queue->HasPending = nullptr;
        for (auto& W : Orphans) W->Queue.reset();  // break the window -> queue link
        ::close(Queue->WakeFd);
        Queue->WakeFd = -1;
    }
};
thread_local TQueueHolder TheQueue;

TQueue* ThisQueue() {
    if (TQueueGone) return nullptr;
    if (!TheQueue.Queue) {
        auto Q = std::make_shared<TQueue>();
        Q->Owner = std::this_thread::get_id();
        Q->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Nothing is stored on failure, so the next call tries again.
        if (Q->WakeFd < 0) return nullptr;
        Q->Serial = G().NextQueue++;
        {
            std::lock_guard<std::mutex> Lock(G().Mutex);
            // Entered only when complete: a thread that finds the queue here sees its owner and
            // descriptor set.
            G().Queues[Q->Serial] = Q;
        }
        TheQueue.Queue = std::move(Q);
    }
    return TheQueue.Queue.get();
}

std::shared_ptr<TWindow> FindWindow(HWND Wnd) {
    std::lock_guard<std::mutex> Lock(G().Mutex);
    auto It = G().Windows.find(reinterpret_cast<uintptr_t>(Wnd));
    return It == G().Windows.end() ? nullptr : It->second;
}

// A window of the calling thread, or none.
std::shared_ptr<TWindow> FindOwnWindow(HWND Wnd) {
    auto W = FindWindow(Wnd);
    // Ties sending, destroying and timers to the window's own thread; a window whose thread has
    // ended has no queue left and is refused too.
    if (!W || !W->Queue || W->Queue->Owner != std::this_thread::get_id()) return nullptr;
    return W;
}

bool Post(HWND Wnd, UINT Msg, WPARAM W, LPARAM L, std::function<bool()> Check) {
    auto Win = FindWindow(Wnd);
    if (!Win || !Win->Queue) return false;
    TQueue& Q = *Win->Queue;
    {
        std::lock_guard<std::mutex> Lock(Q.Mutex);
        if (Q.Dead) return false;
        TEntry E;
        E.Wnd = Wnd;
        E.Msg = Msg;
        E.W = W;
        E.L = L;
        E.Check = std::move(Check);
        Q.Posted.push_back(std::move(E));
    }
    // After the lock is released, so that the woken thread does not run straight into it.
    Q.Wake();
    return true;
}

// Polls with a time-out of 0, so it only collects what is ready now. Handlers may add, change or
// remove sources meanwhile, which is why it walks a copy of the ids and looks each one up again.
void PollSources(TQueue& Q) {
    std::vector<pollfd> Fds;
    std::vector<TSourceId> Ids;
    for (const auto& S : Q.Sources) {
        if (S.Events == 0) continue;
        Fds.push_back(pollfd{S.Fd, S.Events, 0});
        Ids.push_back(S.Id);
    }
    if (Fds.empty()) return;
    int R;
    do {
        R = ::poll(Fds.data(), Fds.size(), 0);
    } while (R < 0 && errno == EINTR);
    if (R <= 0) return;
    for (size_t I = 0; I < Fds.size(); ++I) {
        if (Fds[I].revents == 0) continue;
        // The handler of an earlier source may have removed or changed this one.
        auto It = std::find_if(Q.Sources.begin(), Q.Sources.end(),
                               [&](const TSource& S) { return S.Id == Ids[I]; });
        if (It == Q.Sources.end() || It->Events == 0) continue;
        // A closed descriptor would be reported by every poll; clearing Events first still lets
        // the handler below hear of it this once.
        if (Fds[I].revents & POLLNVAL) It->Events = 0;
        auto Handler = It->OnReady;
        if (Handler && *Handler) (*Handler)(Fds[I].revents);
    }
}

// Turns each due timer into a queued WM_TIMER; the procedure runs later, from ProcessMessages.
void GenerateTimers(TQueue& Q) {
    const uint64_t Now = NowUs();
    std::lock_guard<std::mutex> Lock(Q.Mutex);
    for (auto& T : Q.Timers) {
        if (T.Pending || T.DueUs > Now) continue;
        T.Pending = true;
        // Keep the beat; after a long stall skip the missed ticks instead of bunching them.
        T.DueUs += T.IntervalUs;
        // For a 100 ms timer due at 1000 ms: a pass at 1030 makes the next due time 1100. A pass
        // at 1250 finds 1100 already gone by and sets 1350.
        if (T.DueUs <= Now) T.DueUs = Now + T.IntervalUs;
        TEntry E;
        E.Wnd = T.Wnd;
        E.Msg = WM_TIMER;
        E.W = T.Id;
        E.TimerSerial = T.Serial;
        Q.Posted.push_back(std::move(E));
    }
}

// Earliest due time of a timer with no message pending; 0 for none.
uint64_t NextTimerDue(TQueue& Q) {
    // Timers with a tick pending are left out because that tick is in Posted, which WaitMessage
    // checks for itself.
    std::lock_guard<std::mutex> Lock(Q.Mutex);
    uint64_t Next = 0;
    for (const auto& T : Q.Timers)
        if (!T.Pending && (Next == 0 || T.DueUs < Next)) Next = T.DueUs;
    return Next;
}

// The address of a static byte serves as the instance: not null, and the same for the whole run.
HINSTANCE ModuleInstance() {
    static char Module;
    return &Module;
}

}  // namespace

// ---- classes and windows ----------------------------------------------------

HINSTANCE GetModuleHandle(const char* ModuleName) {
    return ModuleName ? nullptr : ModuleInstance();
}

bool GetClassInfoA(HINSTANCE Instance, const char* ClassName, WNDCLASSA* Out) {
    if (!ClassName) return false;
    std::lock_guard<std::mutex> Lock(G().Mutex);
    auto It = G().Classes.find(ClassKey(ClassName, Instance));
    if (It == G().Classes.end()) return false;
    // The copy's lpszClassName points into the registered record, not to the caller's text. A null
    // Out merely asks whether the class exists.
    if (Out) *Out = It->second->Class;
    return true;
}

bool RegisterClassA(const WNDCLASSA* Class) {
    if (!Class || !Class->lpfnWndProc || !Class->lpszClassName || !*Class->lpszClassName ||
        Class->cbWndExtra < 0 || Class->cbWndExtra > MaxWindowExtraBytes || Class->cbClsExtra < 0)
        return false;
    auto Rec = std::make_unique<TClassRec>();
    Rec->Name = Class->lpszClassName;
    Rec->Class = *Class;
    Rec->Class.lpszClassName = Rec->Name.c_str();
    std::lock_guard<std::mutex> Lock(G().Mutex);
    return G().Classes.emplace(ClassKey(Class->lpszClassName, Class->hInstance), std::move(Rec)).second;
}

HWND CreateWindowExA(DWORD, const char* ClassName, const char*, DWORD, int, int, int, int, HWND, void*,
                     HINSTANCE Instance, void*) {
    WNDCLASSA Class;
    if (!GetClassInfoA(Instance, ClassName, &Class)) return nullptr;
    TQueue* Q = ThisQueue();
    if (!Q) return nullptr;
    auto W = std::make_shared<TWindow>();
    W->Handle = reinterpret_cast<HWND>(G().NextWindow++);
    W->Proc = Class.lpfnWndProc;
    // Zeroed, so a procedure that reads its extra bytes before anyone has set them gets 0.
    W->Extra.assign(static_cast<size_t>(Class.cbWndExtra), 0);
    W->Queue = TheQueue.Queue;
    {
        std::lock_guard<std::mutex> Lock(G().Mutex);
        // Before WM_CREATE, so that the procedure can already use the handle to store extra bytes,
        // post or set timers.
        G().Windows[reinterpret_cast<uintptr_t>(W->Handle)] = W;
    }
    // Both parameters are 0: the last argument of CreateWindowExA is not passed on. On a refusal,
    // DestroyWindow also clears what the procedure posted or set up, and sends WM_DESTROY.
    if (W->Proc(W->Handle, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(W->Handle);
        return nullptr;
    }
    return W->Handle;
}

bool DestroyWindow(HWND Window) {
    auto W = FindOwnWindow(Window);
    if (!W) return false;
    // Sent while the handle is still in the table, so the procedure can still reach its extra
    // bytes and timers.
    W->Proc(Window, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> Lock(G().Mutex);
        if (G().Windows.erase(reinterpret_cast<uintptr_t>(Window)) == 0) return false;  // destroyed meanwhile
    }
    std::deque<TEntry> Dropped;  // freed outside the lock: their functions may hold anything
    {
        // The handle is out of the table by now. A message from a thread that had looked the
        // window up earlier may still arrive after this sweep; ProcessMessages then finds no
        // window and drops it.
        TQueue& Q = *W->Queue;
        std::lock_guard<std::mutex> Lock(Q.Mutex);
        std::erase_if(Q.Timers, [&](const TTimerRec& T) { return T.Wnd == Window; });
        for (auto It = Q.Posted.begin(); It != Q.Posted.end();) {
            if (!It->Task && It->Wnd == Window) {
                Dropped.push_back(std::move(*It));
                It = Q.Posted.erase(It);
            } else {
                ++It;
            }
        }
    }
    return true;
}

bool IsWindow(HWND Window) {
    return Window && FindWindow(Window) != nullptr;
}

LONG_PTR SetWindowLongPtrA(HWND Window, int Index, LONG_PTR Value) {
    auto W = FindWindow(Window);
    // With a LONG_PTR of 8 bytes and 16 extra bytes, Index 8 is the last that fits; 9 would end at
    // 17. The answer 0 may mean a failure or an old value of 0.
    if (!W || Index < 0 || static_cast<size_t>(Index) + sizeof(LONG_PTR) > W->Extra.size()) return 0;
    LONG_PTR Old;
    std::lock_guard<std::mutex> Lock(G().Mutex);
    // Copied bytewise because Index need not be aligned for a LONG_PTR.
    std::memcpy(&Old, W->Extra.data() + Index, sizeof Old);
    std::memcpy(W->Extra.data() + Index, &Value, sizeof Value);
    return Old;
}

LONG_PTR GetWindowLongPtrA(HWND Window, int Index) {
    auto W = FindWindow(Window);
    if (!W || Index < 0 || static_cast<size_t>(Index) + sizeof(LONG_PTR) > W->Extra.size()) return 0;
    LONG_PTR V;
    std::lock_guard<std::mutex> Lock(G().Mutex);
    std::memcpy(&V, W->Extra.data() + Index, sizeof V);
    return V;
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) {
    // For WM_CREATE this accepts the window, as only -1 refuses it.
    return 0;
}

LRESULT SendMessageA(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto W = FindOwnWindow(Window);
    // Runs nested in the caller, ahead of anything queued, and an exception from the procedure
    // reaches the caller.
    return W ? W->Proc(Window, Msg, wParam, lParam) : 0;
}

bool PostMessageA(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return Post(Window, Msg, wParam, lParam, nullptr);
}

bool PostMessageChecked(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam,
                        std::function<bool()> BeforeDispatch) {
    return Post(Window, Msg, wParam, lParam, std::move(BeforeDispatch));
}

// ---- timers -----------------------------------------------------------------

UINT_PTR SetTimer(HWND Window, UINT_PTR Id, UINT Elapse, void* TimerProc) {
    if (TimerProc) return 0;
    auto W = FindOwnWindow(Window);
    if (!W) return 0;
    Elapse = std::clamp(Elapse, TimerMinimum, TimerMaximum);
    // Widened before multiplying: the largest Elapse gives 2147483647000 microseconds, far beyond
    // 32 bits.
    const uint64_t IntervalUs = uint64_t(Elapse) * 1000;
    TQueue& Q = *W->Queue;
    std::lock_guard<std::mutex> Lock(Q.Mutex);
    auto It = std::find_if(Q.Timers.begin(), Q.Timers.end(),
                           [&](const TTimerRec& T) { return T.Wnd == Window && T.Id == Id; });
    if (It == Q.Timers.end()) {
        Q.Timers.push_back(TTimerRec{Window, Id, IntervalUs, NowUs() + IntervalUs, G().NextTimer++, false});
    } else {
        // Set again: the count starts over, and a tick not yet delivered is withdrawn.
        const uint64_t Serial = It->Serial;
        // Without this the old tick would still arrive, before the new interval is over. Ordinary
        // entries carry serial 0 and do not match.
        std::erase_if(Q.Posted, [&](const TEntry& E) { return E.TimerSerial == Serial; });
        It->IntervalUs = IntervalUs;
        It->DueUs = NowUs() + IntervalUs;
        It->Pending = false;
    }
    // 0 would mean failure, so an Id of 0 is answered with 1. The record and the WM_TIMER keep 0,
    // and KillTimer has to be given 0.
    return Id ? Id : 1;
}

bool KillTimer(HWND Window, UINT_PTR Id) {
    auto W = FindOwnWindow(Window);
    if (!W) return false;
    TQueue& Q = *W->Queue;
    std::lock_guard<std::mutex> Lock(Q.Mutex);
    auto It = std::find_if(Q.Timers.begin(), Q.Timers.end(),
                           [&](const TTimerRec& T) { return T.Wnd == Window && T.Id == Id; });
    if (It == Q.Timers.end()) return false;
    const uint64_t Serial = It->Serial;
    Q.Timers.erase(It);
    // Once KillTimer returns, no tick queued earlier can reach the window.
    std::erase_if(Q.Posted, [&](const TEntry& E) { return E.TimerSerial == Serial; });
    return true;
}

// ---- sources and tasks ------------------------------------------------------

TSourceId AddSource(int Fd, short Events, std::function<void(short Revents)> OnReady) {
    TQueue* Q = ThisQueue();
    if (!Q || Fd < 0) return 0;
    const TSourceId Id = G().NextSource++;
    Q->Sources.push_back(
        TSource{Id, Fd, Events, std::make_shared<std::function<void(short)>>(std::move(OnReady))});
    return Id;
}

void SetSourceEvents(TSourceId Id, short Events) {
    TQueue* Q = ThisQueue();
    if (!Q) return;
    for (auto& S : Q->Sources)
        if (S.Id == Id) S.Events = Events;
}

void RemoveSource(TSourceId Id) {
    TQueue* Q = ThisQueue();
    if (!Q) return;
    // A handler running now keeps its own reference to its function.
    std::erase_if(Q->Sources, [&](const TSource& S) { return S.Id == Id; });
}

TQueueHandle CurrentThreadQueue() {
    TQueue* Q = ThisQueue();
    // The handle is the serial number, not an address, so it may be kept after the thread has
    // ended; RunOnQueue then finds nothing.
    return Q ? reinterpret_cast<TQueueHandle>(static_cast<uintptr_t>(Q->Serial)) : nullptr;
}

void RunOnQueue(TQueueHandle Queue, std::function<void()> Task) {
    std::shared_ptr<TQueue> Q;
    {
        std::lock_guard<std::mutex> Lock(G().Mutex);
        auto It = G().Queues.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Queue)));
        // The shared pointer taken here keeps the queue in being for the rest of the call, even if
        // its thread ends meanwhile.
        if (It != G().Queues.end()) Q = It->second.lock();
    }
    if (!Q) return;
    {
        std::lock_guard<std::mutex> Lock(Q->Mutex);
        if (Q->Dead) return;
        TEntry E;
        E.Task = std::move(Task);
        Q->Posted.push_back(std::move(E));
    }
    Q->Wake();
}

void SetPumpHooks(std::function<void()> Pump, std::function<bool()> HasPending) {
    TQueue* Q = ThisQueue();
    if (!Q) return;
    Q->Pump = std::move(Pump);
    Q->HasPending = std::move(HasPending);
}

// ---- the pump ---------------------------------------------------------------

void ProcessMessages() {
    TQueue* Q = ThisQueue();
    if (!Q) return;
    // Drained before anything is looked at: a post that comes later sets the descriptor again, so
    // its wake-up is not lost.
    Q->DrainWake();
    // Sources, then timers, then dispatch: what a source's handler posts is queued ahead of the
    // ticks and usually goes out in this same pass.
    PollSources(*Q);
    GenerateTimers(*Q);
    size_t Budget;
    {
        std::lock_guard<std::mutex> Lock(Q->Mutex);
        // With 3 entries queued the pass takes at most 1027. Tasks and dropped messages count as
        // well.
        Budget = Q->Posted.size() + MaxPostedDuringPass;
    }
    for (; Budget > 0; --Budget) {
        TEntry E;
        {
            // Held only to take one entry out, so that the procedure or task can post, set timers
            // or run a pass of its own.
            std::lock_guard<std::mutex> Lock(Q->Mutex);
            if (Q->Posted.empty()) break;
            E = std::move(Q->Posted.front());
            Q->Posted.pop_front();
            if (E.TimerSerial) {
                // Cleared before the procedure runs, so a pass nested in a slow handler can queue
                // the timer's next tick.
                for (auto& T : Q->Timers)
                    if (T.Serial == E.TimerSerial) T.Pending = false;
            }
        }
        if (E.Task) {
            E.Task();
            continue;
        }
        auto W = FindWindow(E.Wnd);
        if (!W) continue;
        // Asked after the window is found and right before the call. W keeps the window's record
        // alive even if the procedure destroys the window.
        if (E.Check && !E.Check()) continue;
        W->Proc(E.Wnd, E.Msg, E.W, E.L);
    }
    if (Q->Pump) {
        auto Pump = Q->Pump;  // the hook may replace itself
        Pump();
    }
}

bool WaitMessage(int TimeoutMs) {
    TQueue* Q = ThisQueue();
    if (!Q) return false;
    const uint64_t Start = NowUs();
    // 0 stands for no deadline.
    const uint64_t Deadline = TimeoutMs < 0 ? 0 : Start + uint64_t(TimeoutMs) * 1000;
    std::vector<pollfd> Fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> Lock(Q->Mutex);
            if (!Q->Posted.empty()) return true;
        }
        if (Q->HasPending && Q->HasPending()) return true;
        const uint64_t Now = NowUs();
        const uint64_t Due = NextTimerDue(*Q);
        // Tested before the deadline, so a timer due at the very moment the time runs out still
        // counts as something to do.
        if (Due && Due <= Now) return true;
        if (Deadline && Deadline <= Now) return false;
        uint64_t Until = Deadline;
        // The earlier of the two ends the poll. With a timer due in 2300 us and the deadline in
        // 5000 us the wait is (2300 + 999) / 1000 = 3 ms; with neither it has no limit.
        if (Due && (!Until || Due < Until)) Until = Due;
        // Round up: waking a little early would only make us poll again at once.
        const int Wait =
            Until ? static_cast<int>(std::min<uint64_t>((Until - Now + 999) / 1000, 1u << 30)) : -1;

        Fds.clear();
        // Kept at index 0: the loop after the poll starts at 1 and so sees real sources only.
        Fds.push_back(pollfd{Q->WakeFd, POLLIN, 0});
        for (const auto& S : Q->Sources)
            if (S.Events) Fds.push_back(pollfd{S.Fd, S.Events, 0});
        const int R = ::poll(Fds.data(), Fds.size(), Wait);
        if (R < 0) {
            // Starts over with the time left worked out afresh, so signals do not lengthen the
            // wait.
            if (errno == EINTR) continue;
            return false;
        }
        if (R == 0) continue;  // a timer or the deadline: decided at the top
        for (size_t I = 1; I < Fds.size(); ++I)
            if (Fds[I].revents) return true;
        Q->DrainWake();  // only the wake-up: something may have been posted
    }
}

void Sleep(DWORD Milliseconds) {
    // Blocks the thread without dispatching; messages posted to it meanwhile stay queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

uint64_t GetTickCount64() {
    // Milliseconds of the clock the timers use; only differences between two readings are
    // meaningful.
    return NowUs() / 1000;
}
