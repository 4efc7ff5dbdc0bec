// Cost of the packet-received handler, headless: seven events in eight do only arithmetic,
// the eighth builds three texts and writes what changed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "app/BuildSettings.h"
#include "app/Unit1.h"

const TBuildSettings& BuildSettings() {
    static const TBuildSettings Settings{"http://127.0.0.1:9/never.exe", "Varkelo Software", "", ""};
    return Settings;
}

namespace {

std::unique_ptr<TForm1> MakeForm() {
    unsetenv("DISPLAY");
    static bool Initialized = [] {
        InstallFormsHooks(*Application);
        Application->Initialize();
        return true;
    }();
    (void)Initialized;
    return std::make_unique<TForm1>(nullptr);
}

// A 64 KiB block per event, as a fast download delivers them.
void BM_PacketEvent(benchmark::State& State) {
    auto Form = MakeForm();
    Form->HttpClient1->TotalBytes = 50000000;
    int32_t Received = 0;
    for (auto _ : State) {
        Received = (Received + 65536) % 50000000;
        Form->HttpClient1->ReceivedBytes = Received;
        Form->HttpClient1->OnPacketRecvd(Form->HttpClient1);
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_PacketEvent);

// The same counters every time: on the eighth event nothing differs, so nothing is written.
void BM_PacketEventUnchanged(benchmark::State& State) {
    auto Form = MakeForm();
    Form->HttpClient1->TotalBytes = 50000000;
    Form->HttpClient1->ReceivedBytes = 25000000;
    for (auto _ : State) Form->HttpClient1->OnPacketRecvd(Form->HttpClient1);
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_PacketEventUnchanged);

}  // namespace

BENCHMARK_MAIN();
