// raw2wav: wraps a raw capture of 16-bit stereo little-endian frames in a WAV header.
// Usage: raw2wav <in.raw> <out.wav> [rateHz]   (rateHz defaults to 44100)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint32_t kBytesPerFrame = kChannels * kBitsPerSample / 8;

// Shifting the value rather than copying its memory keeps the order independent of the host: 44100
// (0xAC44) in 4 bytes becomes 44 AC 00 00.
void PutLe(std::vector<char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The tag must have at least four characters; its terminating zero is not copied.
void PutTag(std::vector<char>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: raw2wav <in.raw> <out.wav> [rateHz]\n";
        return 2;
    }
    const long rateHz = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 44100;
    // Text without a leading number parses as 0 and is refused here too.
    if (rateHz < 1000 || rateHz > 384000) {
        std::cerr << "raw2wav: rate out of range (1000 to 384000 Hz)\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "raw2wav: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<char> samples{std::istreambuf_iterator<char>(in), {}};
    // A capture cut in the middle of a frame loses the partial frame.
    samples.resize(samples.size() - samples.size() % kBytesPerFrame);
    // The RIFF size field counts 36 header bytes besides the samples, so this limit keeps 36 +
    // dataBytes from wrapping round in 32 bits.
    if (samples.size() > 0xFFFFFFFFu - 36) {
        std::cerr << "raw2wav: capture too long for a WAV file\n";
        return 1;
    }
    const auto dataBytes = static_cast<std::uint32_t>(samples.size());

    std::vector<char> header;
    PutTag(header, "RIFF");
    // Counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk, 8 of the data
    // chunk's header, then the samples.
    PutLe(header, 36 + dataBytes, 4);
    PutTag(header, "WAVE");
    PutTag(header, "fmt ");
    // Size of the six format fields below: 2 + 2 + 4 + 4 + 2 + 2.
    PutLe(header, 16, 4);
    PutLe(header, 1, 2); // PCM
    PutLe(header, kChannels, 2);
    PutLe(header, static_cast<std::uint32_t>(rateHz), 4);
    // Bytes per second: 44100 frames of 4 bytes give 176400.
    PutLe(header, static_cast<std::uint32_t>(rateHz) * kBytesPerFrame, 4);
    PutLe(header, kBytesPerFrame, 2);
    PutLe(header, kBitsPerSample, 2);
    PutTag(header, "data");
    PutLe(header, dataBytes, 4);

    // Opened only after the checks above, so a refused capture leaves an existing output file
    // untouched.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
    // A failed open leaves the stream failed through both writes, so it is caught here as well.
    if (!out) {
        std::cerr << "raw2wav: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
