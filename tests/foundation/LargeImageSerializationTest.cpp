/*
 * Drives LargeImageSerialization's PNG writing and reading through real files in scratch folders.
 * Grey images are written and read back for pixel equality, while unsupported images, damaged
 * files and unwritable folders have to surface as an IOCodeException whose ioCode names the cause.
 * Both directions take a Kv_1_1 file object, an expected throw is turned into a plain number for
 * comparison, and the entries of the folder are counted afterwards to see what was left on disk.
 */
#include "ambula/foundation/LargeImageSerialization.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include <opencv2/imgcodecs.hpp>

#include "ScratchFolder.h"
#include "ambula/foundation/Exceptions.h"

namespace {

Kv_1_1::SmartPtr<Kv_1_1::File> fileAt(const std::filesystem::path& p) {
    return Kv_1_1::File::fromString(Kv_1_1::String(p.wstring()));
}

// Yields 0 when nothing is thrown, so a call that wrongly succeeds shows up as a mismatch against
// the expected code. Other exception types pass through and fail the test.
int ioCodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Ux::Ambula::IOCodeException& e) {
        return e.ioCode;
    }
    return 0;
}

// A default-constructed directory_iterator is the end iterator. Only direct entries are counted,
// not the contents of subfolders.
std::size_t entriesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(LargeImageSerialization, RoundTripOfOddSizes) {
    const ambula_test::ScratchFolder scratch("image");
    std::mt19937 random(5);
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 7), cv::Size(1001, 13), cv::Size(17, 999)}) {
        cv::Mat image(size, CV_8UC1);
        for (int r = 0; r < image.rows; ++r)
            for (int c = 0; c < image.cols; ++c) image.at<unsigned char>(r, c) = static_cast<unsigned char>(random());
        // The name is the same in every pass, so from the second size on the writer has to replace
        // an existing file.
        const auto file = fileAt(scratch.path() / "0.png");
        LargeImageSerialization::serializeImage(image, file);
        const cv::Mat back = LargeImageSerialization::readImage(file);
        // Type and size are asserted first because OpenCV throws when matrices of different shape
        // or type are compared element by element.
        ASSERT_EQ(back.type(), CV_8UC1);
        ASSERT_EQ(back.size(), image.size());
        EXPECT_EQ(cv::countNonZero(back != image), 0);
        EXPECT_EQ(entriesIn(scratch.path()), 1u);  // no temporary left behind
    }
}

TEST(LargeImageSerialization, BadImagesAndFilesThrowIOCodeException) {
    const ambula_test::ScratchFolder scratch("image-bad");
    const auto target = fileAt(scratch.path() / "0.png");
    EXPECT_EQ(ioCodeOf([&] { LargeImageSerialization::serializeImage(cv::Mat(), target); }),
              LargeImageSerialization::IO_CODE_FORMAT);
    EXPECT_EQ(ioCodeOf([&] { LargeImageSerialization::serializeImage(cv::Mat(4, 4, CV_8UC3), target); }),
              LargeImageSerialization::IO_CODE_FORMAT);
    EXPECT_EQ(ioCodeOf([&] { LargeImageSerialization::serializeImage(cv::Mat(4, 4, CV_16UC1), target); }),
              LargeImageSerialization::IO_CODE_FORMAT);
    // A refused image must leave neither the target nor a partial file.
    EXPECT_EQ(entriesIn(scratch.path()), 0u);

    EXPECT_EQ(ioCodeOf([&] { LargeImageSerialization::readImage(target); }), LargeImageSerialization::IO_CODE_READ);
    // A good file, then every truncation and some byte flips: an error or the same size, never a crash.
    const cv::Mat image(20, 30, CV_8UC1, cv::Scalar(77));
    LargeImageSerialization::serializeImage(image, target);
    std::ifstream in(scratch.path() / "0.png", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto corrupt = scratch.path() / "corrupt.png";
    // Starts with an empty file and stays below the full size, so each prefix lacks at least the
    // last byte.
    for (std::size_t n = 0; n < bytes.size(); n += 3) {
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before the reader opens the file.
        std::ofstream(corrupt, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(n));
        EXPECT_NE(ioCodeOf([&] { LargeImageSerialization::readImage(fileAt(corrupt)); }), 0) << n;
    }
    // A header claiming a huge image.
    std::string huge = bytes;
    // In a PNG the big-endian width starts at byte 16, so 30 (00 00 00 1e) becomes 7f 00 00 1e, or
    // 2130706462. The header checksum is not recomputed, yet the size error is the one expected.
    huge[16] = 0x7f;
    std::ofstream(corrupt, std::ios::binary | std::ios::trunc).write(huge.data(), static_cast<std::streamsize>(huge.size()));
    EXPECT_EQ(ioCodeOf([&] { LargeImageSerialization::readImage(fileAt(corrupt)); }),
              LargeImageSerialization::IO_CODE_TOO_LARGE);
    // A colour PNG is refused.
    const auto colour = scratch.path() / "colour.png";
    cv::Mat rgb(5, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<unsigned char> encoded;
    cv::imencode(".png", rgb, encoded);
    std::ofstream(colour, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()),
                                                  static_cast<std::streamsize>(encoded.size()));
    EXPECT_EQ(ioCodeOf([&] { LargeImageSerialization::readImage(fileAt(colour)); }), LargeImageSerialization::IO_CODE_FORMAT);
}

TEST(LargeImageSerialization, MissingFolderGivesIOCodeException) {
    const ambula_test::ScratchFolder scratch("image-missing");
    EXPECT_EQ(ioCodeOf([&] {
                  LargeImageSerialization::serializeImage(cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)),
                                                          fileAt(scratch.path() / "none" / "0.png"));
              }),
              LargeImageSerialization::IO_CODE_WRITE);
    // The missing parent folder must not be created as a side effect.
    EXPECT_EQ(entriesIn(scratch.path()), 0u);
}

TEST(LargeImageSerialization, ReadOnlyFolderGivesIOCodeExceptionAndNoFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const ambula_test::ScratchFolder scratch("image-ro");
    const auto folder = scratch.path() / "ro";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0555);
    EXPECT_EQ(ioCodeOf([&] { LargeImageSerialization::serializeImage(cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), fileAt(folder / "0.png")); }),
              LargeImageSerialization::IO_CODE_WRITE);
    // Mode 0555 still grants read and search permission, so the folder can be listed.
    EXPECT_EQ(entriesIn(folder), 0u);
    ::chmod(folder.c_str(), 0755);
}

}  // namespace
