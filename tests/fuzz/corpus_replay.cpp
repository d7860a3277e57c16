// Feeds the fuzz target every file of the corpora named on the command line,
// so that the builds without libFuzzer (GCC, the sanitizers, clang) check
// the dialogue against the model on each input that the fuzzer ever found
// interesting or failing.  The target aborts on the first difference.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& corpus) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(corpus)) {
        for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    } else {
        files.push_back(corpus);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "corpus_replay: cannot read " << file << '\n';
        std::exit(EXIT_FAILURE);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::filesystem::path& file : inputs_in(argv[i])) {
            std::cerr << "replaying " << file.filename().string() << '\n';
            const std::vector<std::uint8_t> data = bytes_of(file);
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++replayed;
        }
    }
    std::cout << replayed << " inputs replayed, the dialogue as the model says\n";
    // An empty or missing corpus checks nothing.
    return replayed > 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
