// A look's reading of the mount table on a host of containers: the table's text parsed, then
// the mount of a folder in the home found, links on its way read with readlink. Arg: how many
// overlays of 20 layers the table holds besides a desktop's own mounts, none of them on the
// folder's way (their layer paths are real paths that do not exist here, so each readlink a
// judgement would ask costs what a missing name costs). The figure should stay flat as the
// overlays grow, but for the text's parsing. Printed, never judged.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/process/MountTable.h"

namespace {

using hushwarden::MountTable;

std::string tableWith(int overlays) {
    std::string text = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "22 21 0:5 / /proc rw - proc proc rw\n"
                       "23 21 0:24 / /run/user/1000 rw - tmpfs tmpfs rw\n"
                       "24 21 0:40 / /home/ana/share rw - fuse.sshfs ana@host: rw\n";
    const std::string store = "/var/lib/hushwarden-bench-containers/overlay/";
    for (int i = 0; i < overlays; ++i) {
        std::string lower;
        for (int layer = 0; layer < 20; ++layer) {
            lower += (layer > 0 ? ":" : "") + store + "l" + std::to_string(i * 20 + layer) + "/diff";
        }
        const std::string at = store + "c" + std::to_string(i);
        text += std::to_string(100 + i) + " 21 0:" + std::to_string(100 + i) + " / " + at +
                "/merged rw - overlay overlay rw,lowerdir=" + lower + ",upperdir=" + at + "/diff,workdir=" + at +
                "/work\n";
    }
    return text;
}

void lookWithOverlays(benchmark::State& state) {
    const std::string text = tableWith(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const MountTable table = MountTable::parse(text);
        benchmark::DoNotOptimize(table.deviceReached("/home/ana/projects/app"));
    }
    state.counters["table bytes"] = static_cast<double>(text.size());
}
BENCHMARK(lookWithOverlays)->Arg(0)->Arg(20)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The same table kept: what a look costs once the process has read it (MountTable::current).
void lookOnAKeptTable(benchmark::State& state) {
    const MountTable table = MountTable::parse(tableWith(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(table.deviceReached("/home/ana/projects/app"));
}
BENCHMARK(lookOnAKeptTable)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
