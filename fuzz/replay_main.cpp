// Runs a fuzz target once over every file of the given corpus folders (or files), without
// libFuzzer, so that the ordinary build and its sanitizers replay the committed corpus.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

bool Replay(const std::filesystem::path& File) {
    std::ifstream In(File, std::ios::binary);
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (!In.eof() && !In) return false;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t Count = 0;
    for (int I = 1; I < argc; ++I) {
        std::filesystem::path Arg(argv[I]);
        std::vector<std::filesystem::path> Files;
        if (std::filesystem::is_directory(Arg)) {
            for (const auto& E : std::filesystem::directory_iterator(Arg))
                if (E.is_regular_file()) Files.push_back(E.path());
        } else {
            Files.push_back(Arg);
        }
        for (const auto& F : Files) {
            if (!Replay(F)) {
                fprintf(stderr, "cannot read %s\n", F.c_str());
                return 1;
            }
            ++Count;
        }
    }
    printf("replayed %zu inputs\n", Count);
    return Count > 0 ? 0 : 1;
}
