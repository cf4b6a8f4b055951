#pragma once
// LargeImageSerialization: 8-bit single-channel images as PNG files.
//
// Writing encodes the image, writes it to a temporary file beside the target and renames it
// over the target, so a failed write leaves neither a truncated target nor the temporary
// file. Reading decodes the file whole and gives the image exactly as written.
//
// The largest image: OpenCV's PNG reader refuses images wider or higher than 2^20 pixels or
// with more than 2^30 pixels (its default limits); both operations refuse such images with
// a clear error, so that nothing is written that could not be read back.
//
// Every failure throws Ux::Ambula::IOCodeException with one of the codes below and a message
// naming the file: a missing, unreadable or corrupt file, an image that is not 8-bit single
// channel, an empty or too large image, a folder that cannot be written. There is no silent
// false and no empty image.

#include <opencv2/core.hpp>

#include "kv/File.h"
#include "kv/SmartPtr.h"

class LargeImageSerialization {
public:
    static constexpr int IO_CODE_WRITE = 1;    // the file could not be written
    static constexpr int IO_CODE_READ = 2;     // the file could not be read or decoded
    static constexpr int IO_CODE_FORMAT = 3;   // not an 8-bit single-channel image, or empty
    static constexpr int IO_CODE_TOO_LARGE = 4;

    static constexpr long long MAX_SIDE = 1LL << 20;
    static constexpr long long MAX_PIXELS = 1LL << 30;

    static void serializeImage(const cv::Mat& image, const Kv_1_1::SmartPtr<Kv_1_1::File>& file);
    static cv::Mat readImage(const Kv_1_1::SmartPtr<Kv_1_1::File>& file);
};
