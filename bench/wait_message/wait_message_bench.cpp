// CPU cost of waiting: two seconds of a loop with nothing to do, pumped four ways.
// Google Benchmark's "CPU" column is the thread's CPU time; cpu_share is CPU over wall time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

#include "platform/msg/Messages.h"

namespace {

constexpr double RunSeconds = 2.0;

double ThreadCpu() {
    timespec T;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return double(T.tv_sec) + double(T.tv_nsec) / 1e9;
}

LRESULT NullProc(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

HWND TimerWindow() {
    static HWND W = [] {
        WNDCLASSA C;
        C.lpfnWndProc = NullProc;
        C.lpszClassName = "BenchTimerWindow";
        RegisterClassA(&C);
        return CreateWindowExA(0, "BenchTimerWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }();
    return W;
}

template <class Step>
void RunFor(benchmark::State& State, Step&& S) {
    for (auto _ : State) {
        const double Cpu0 = ThreadCpu();
        const auto Start = std::chrono::steady_clock::now();
        const auto End = Start + std::chrono::milliseconds(int(RunSeconds * 1000));
        long Passes = 0;
        while (std::chrono::steady_clock::now() < End) {
            S(End);
            ++Passes;
        }
        const double Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        State.counters["cpu_share"] = (ThreadCpu() - Cpu0) / Wall;
        State.counters["passes"] = double(Passes);
    }
}

int MsUntil(std::chrono::steady_clock::time_point End) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
    return Left.count() > 0 ? int(Left.count()) + 1 : 0;
}

// The application's loop with nothing to do: it should cost next to nothing.
void BM_IdleWaitMessage(benchmark::State& State) {
    RunFor(State, [](auto End) {
        WaitMessage(MsUntil(End));
        ProcessMessages();
    });
}

// The same loop with a one-second timer ticking, as the updater's window has before the download.
void BM_IdleWithTimer(benchmark::State& State) {
    SetTimer(TimerWindow(), 1, 1000, nullptr);
    RunFor(State, [](auto End) {
        WaitMessage(MsUntil(End));
        ProcessMessages();
    });
    KillTimer(TimerWindow(), 1);
}

// The socket layer's wait shape: sleep 2 ms, then one pass.
void BM_Sleep2msThenPump(benchmark::State& State) {
    RunFor(State, [](auto) {
        Sleep(2);
        ProcessMessages();
    });
}

// A loop that pumps without ever waiting: one core's worth, for comparison.
void BM_BusyProcessMessages(benchmark::State& State) {
    RunFor(State, [](auto) { ProcessMessages(); });
}

}  // namespace

BENCHMARK(BM_IdleWaitMessage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWithTimer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sleep2msThenPump)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusyProcessMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
