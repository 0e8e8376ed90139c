// Replay driver for the fuzz targets in builds without libFuzzer: feeds every file of the
// given corpus folders to LLVMFuzzerTestOneInput, then a fixed number of pseudo-random
// mutations of them. The sequence depends only on the corpus and the seed, so a failure is
// reproduced by running the same command again; --save K FILE writes input K to FILE.
//
//   replay [--mutations N] [--seconds S] [--seed X] [--save K FILE] CORPUS_DIR...
//
// Input 0 .. (corpus size - 1) are the corpus files in name order, the rest the mutations.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Present in sanitizer builds: called before a sanitizer ends the process on a finding.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxMutantBytes = 1 << 16;

volatile size_t g_current = 0;

// Names the input that failed, with async-signal-safe calls only.
void ReportCurrent()
{
    char text[96];
    size_t n = 0;
    const char head[] = "\nfailing input index (use --save): ";
    for (const char *c = head; *c != '\0'; ++c)
        text[n++] = *c;
    char digits[24];
    size_t d = 0;
    size_t v = g_current;
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (d > 0)
        text[n++] = digits[--d];
    text[n++] = '\n';
    const ssize_t ignored = write(2, text, n);
    (void)ignored;
}

extern "C" void OnFatalSignal(int sig)
{
    ReportCurrent();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// xorshift64*: small, fast and the same on every platform.
class Rng
{
  public:
    explicit Rng(uint64_t seed) : state_(seed != 0 ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t Next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

  private:
    uint64_t state_;
};

// Values that tend to sit on the boundaries parsers check.
const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF, 0xFE, 0x10, 0x20, 0x40, '\n',
                                '\r', ' ',  ':',  '/',  '=',  ',',  '(',  ')',  '%',  '0',  '9',
                                'A',  'F',  'f',  '[',  ']',  ';',  '#',  0x46, 0xAA, 0xBB, 0xDD};

Bytes Mutate(const std::vector<Bytes> &corpus, Rng &rng)
{
    Bytes b = corpus[rng.Below(corpus.size())];
    const size_t steps = 1 + rng.Below(4);
    for (size_t s = 0; s < steps; ++s) {
        switch (rng.Below(8)) {
        case 0: // flip one bit
            if (!b.empty())
                b[rng.Below(b.size())] ^= static_cast<uint8_t>(1u << rng.Below(8));
            break;
        case 1: // a boundary value
            if (!b.empty())
                b[rng.Below(b.size())] = kInteresting[rng.Below(sizeof kInteresting)];
            break;
        case 2: // a random byte inserted
            b.insert(b.begin() + static_cast<long>(rng.Below(b.size() + 1)),
                     static_cast<uint8_t>(rng.Next()));
            break;
        case 3: { // a range removed
            if (b.empty())
                break;
            const size_t at = rng.Below(b.size());
            const size_t n = 1 + rng.Below(std::min<size_t>(16, b.size() - at));
            b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
            break;
        }
        case 4: { // a range repeated
            if (b.empty())
                break;
            const size_t at = rng.Below(b.size());
            const size_t n = 1 + rng.Below(std::min<size_t>(64, b.size() - at));
            const Bytes piece(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
            b.insert(b.begin() + static_cast<long>(rng.Below(b.size() + 1)), piece.begin(), piece.end());
            break;
        }
        case 5: { // spliced with the tail of another input
            const Bytes &other = corpus[rng.Below(corpus.size())];
            const size_t cut = rng.Below(b.size() + 1);
            const size_t from = rng.Below(other.size() + 1);
            b.resize(cut);
            b.insert(b.end(), other.begin() + static_cast<long>(from), other.end());
            break;
        }
        case 6: // truncated
            b.resize(rng.Below(b.size() + 1));
            break;
        default: // a random byte overwritten
            if (!b.empty())
                b[rng.Below(b.size())] = static_cast<uint8_t>(rng.Next());
            break;
        }
    }
    if (b.size() > kMaxMutantBytes)
        b.resize(kMaxMutantBytes);
    return b;
}

bool ReadFile(const std::filesystem::path &p, Bytes &out)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: replay [--mutations N] [--seconds S] [--seed X] [--save K FILE] CORPUS_DIR...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long mutations = 3000;
    double seconds = 4.0; // a safety bound for slow (sanitizer) builds, not the normal end
    uint64_t seed = 1;
    long saveIndex = -1;
    std::string saveFile;
    std::vector<std::filesystem::path> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mutations" && i + 1 < argc)
            mutations = std::strtoul(argv[++i], nullptr, 0);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--save" && i + 2 < argc) {
            saveIndex = std::strtol(argv[++i], nullptr, 0);
            saveFile = argv[++i];
        } else if (!a.empty() && a[0] == '-')
            return Usage();
        else
            dirs.emplace_back(std::filesystem::absolute(a));
    }
    if (dirs.empty())
        return Usage();

    std::vector<std::filesystem::path> files;
    for (const auto &d : dirs) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(d, ec))
            if (e.is_regular_file())
                files.push_back(e.path());
        if (ec) {
            std::fprintf(stderr, "cannot read corpus folder %s\n", d.c_str());
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<Bytes> corpus;
    for (const auto &f : files) {
        Bytes b;
        if (!ReadFile(f, b)) {
            std::fprintf(stderr, "cannot read %s\n", f.c_str());
            return 2;
        }
        corpus.push_back(std::move(b));
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "empty corpus\n");
        return 2;
    }

    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback(ReportCurrent);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(sig, OnFatalSignal);

    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Rng rng(seed);
    const size_t total = corpus.size() + mutations;
    size_t ran = 0;
    for (size_t k = 0; k < total; ++k) {
        const Bytes input = k < corpus.size() ? corpus[k] : Mutate(corpus, rng);
        if (static_cast<long>(k) == saveIndex) {
            std::ofstream out(saveFile, std::ios::binary);
            out.write(reinterpret_cast<const char *>(input.data()),
                      static_cast<std::streamsize>(input.size()));
            std::fprintf(stderr, "input %zu (%zu bytes) saved to %s\n", k, input.size(), saveFile.c_str());
            return out ? 0 : 1;
        }
        if (saveIndex < 0) {
            // Copied so that a read past the end of the input is a fault the sanitizer sees.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
            std::copy(input.begin(), input.end(), exact.get());
            g_current = k;
            LLVMFuzzerTestOneInput(exact.get(), input.size());
            ++ran;
            if (k >= corpus.size() && std::chrono::steady_clock::now() >= until)
                break;
        }
    }
    if (saveIndex >= 0) {
        std::fprintf(stderr, "there is no input %ld\n", saveIndex);
        return 2;
    }
    std::fprintf(stderr, "%zu inputs (%zu corpus files) replayed\n", ran, corpus.size());
    return 0;
}
