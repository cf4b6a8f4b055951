/*
 * Stores 8-bit single-channel images as PNG files and reads them back, applying one size limit in
 * both directions so that a written image stays readable. Writing encodes in memory, fills a
 * temporary file and renames it onto the target. Reading loads the whole file, judges size and
 * format from the header bytes, and only then decodes. The failures checked for here go through
 * one helper that throws an IOCodeException, whose code tells write, read, format and size
 * problems apart.
 */
#include "ambula/foundation/LargeImageSerialization.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ambula/foundation/Exceptions.h"

namespace {

[[noreturn]] void fail(const char* function, int code, const std::string& message, unsigned line) {
    throw Ux::Ambula::IOCodeException(function, L"LargeImageSerialization", line, code,
                                      Kv_1_1::String(message.c_str()));
}

std::filesystem::path pathOf(const Kv_1_1::SmartPtr<Kv_1_1::File>& file) {
    return std::filesystem::path(file->getPath().wstr());
}

// The sides are tested before the product: two header values near 2^32 would overflow long long if
// multiplied, and the short circuit keeps them from getting that far.
bool tooLarge(long long width, long long height) {
    return width > LargeImageSerialization::MAX_SIDE || height > LargeImageSerialization::MAX_SIDE ||
           width * height > LargeImageSerialization::MAX_PIXELS;
}

// Most significant byte first, as PNG stores its integers: 00 00 02 80 gives 2 * 256 + 128 = 640.
std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void LargeImageSerialization::serializeImage(const cv::Mat& image, const Kv_1_1::SmartPtr<Kv_1_1::File>& file) {
    static constexpr const char* function = "LargeImageSerialization::serializeImage";
    if (!file || file->getPath().isEmpty()) fail(function, IO_CODE_WRITE, "No file to write the image to.", __LINE__);
    const std::string name = file->getPath().toUtf8();
    if (image.empty() || image.type() != CV_8UC1) {
        fail(function, IO_CODE_FORMAT, "Only a non-empty 8-bit single-channel image can be written: " + name,
             __LINE__);
    }
    if (tooLarge(image.cols, image.rows)) {
        fail(function, IO_CODE_TOO_LARGE, "The image is too large to be read back: " + name, __LINE__);
    }
    std::vector<unsigned char> bytes;
    try {
        if (!cv::imencode(".png", image, bytes)) fail(function, IO_CODE_WRITE, "Could not encode " + name, __LINE__);
    } catch (const cv::Exception& e) {
        fail(function, IO_CODE_WRITE, "Could not encode " + name + ": " + e.what(), __LINE__);
    }

    // Process id and counter together keep temporary names apart between processes and between
    // concurrent calls in one process.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path target = pathOf(file);
    std::filesystem::path temporary = target;
    // The suffix is appended to the full target path, so the temporary lies in the same directory
    // and the rename need not cross file systems.
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            // Flushing before the state is tested lets a failure to write buffered bytes, such as
            // on a full disk, count as not written. The block then closes the stream before the
            // rename.
            out.flush();
            written = static_cast<bool>(out);
        }
    }
    std::error_code error;
    if (written) std::filesystem::rename(temporary, target, error);
    if (!written || error) {
        // Reached with the target not replaced, so an earlier image there keeps its content. The
        // call overwrites error, which is no longer needed because the failure is reported either
        // way.
        std::filesystem::remove(temporary, error);
        fail(function, IO_CODE_WRITE, "Could not write the image file " + name, __LINE__);
    }
}

cv::Mat LargeImageSerialization::readImage(const Kv_1_1::SmartPtr<Kv_1_1::File>& file) {
    static constexpr const char* function = "LargeImageSerialization::readImage";
    if (!file || file->getPath().isEmpty()) fail(function, IO_CODE_READ, "No file to read an image from.", __LINE__);
    const std::string name = file->getPath().toUtf8();
    const std::filesystem::path path = pathOf(file);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) fail(function, IO_CODE_READ, "No image file " + name, __LINE__);

    std::vector<unsigned char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) fail(function, IO_CODE_READ, "Could not open the image file " + name, __LINE__);
        // Read in chunks: only the bytes the file delivers are held.
        std::array<char, 1 << 16> chunk;
        while (in) {
            // The last read usually comes up short and sets the fail bit as well as the end bit.
            // gcount still gives the bytes delivered, and only bad() afterwards signals a real
            // read error.
            in.read(chunk.data(), chunk.size());
            bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
        }
        if (in.bad()) fail(function, IO_CODE_READ, "Could not read the image file " + name, __LINE__);
    }
    // The PNG signature and header give the size before anything is decoded.
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 length, 4 type, 13 data and 4
    // checksum bytes. This test must come first, since the fixed offsets up to 25 are read below
    // without further checks.
    if (bytes.size() < 33 || std::memcmp(bytes.data(), signature, 8) != 0 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
        fail(function, IO_CODE_READ, "Not a PNG image file: " + name, __LINE__);
    }
    const long long width = bigEndian32(bytes.data() + 16);
    const long long height = bigEndian32(bytes.data() + 20);
    if (tooLarge(width, height)) fail(function, IO_CODE_TOO_LARGE, "The image is too large to be read: " + name, __LINE__);
    const int bitDepth = bytes[24];
    const int colourType = bytes[25];
    // Colour type 0 is greyscale; palette, colour and alpha images are refused, as are other bit
    // depths.
    if (bitDepth != 8 || colourType != 0) {
        fail(function, IO_CODE_FORMAT, "Not an 8-bit single-channel image: " + name, __LINE__);
    }

    cv::Mat image;
    try {
        // IMREAD_UNCHANGED keeps the stored depth and channels, so the check after decoding sees
        // the file's own format instead of a converted one.
        image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception& e) {
        fail(function, IO_CODE_READ, "Could not decode the image file " + name + ": " + e.what(), __LINE__);
    }
    if (image.empty()) fail(function, IO_CODE_READ, "Could not decode the image file " + name, __LINE__);
    if (image.type() != CV_8UC1 || image.cols != width || image.rows != height) {
        fail(function, IO_CODE_FORMAT, "Not an 8-bit single-channel image: " + name, __LINE__);
    }
    return image;
}
