// Replays a saved fuzz corpus (every file of the folders or files given) through the
// target's entry point, so that the normal build checks every input found so far.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
int replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

int replayAll(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
        if (entry.is_regular_file()) count += replay(entry.path());
      }
    } else {
      count += replay(p);
    }
  }
  return count;
}
}  // namespace

// A target that throws, or a folder that cannot be read, fails the replay with its reason.
int main(int argc, char** argv) {
  try {
    const int count = replayAll(argc, argv);
    std::printf("replayed %d inputs\n", count);
    return count > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "replay: an exception of an unknown type\n");
  }
  return 1;
}
