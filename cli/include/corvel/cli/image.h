// An image as a file holds it: interleaved red, green, blue, alpha in one of three
// channel types. The command reads every file into this form and writes from it.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace corvel::cli {

// The channel type of a file image: what decides the default render depth.
enum class FileType { k8, k16, kFloat };

struct RgbaImage {
    int32_t width = 0;
    int32_t height = 0;
    // RGBA, row after row, no padding; the vector's element type is the FileType.
    std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<float>> pixels;

    FileType type() const { return static_cast<FileType>(pixels.index()); }
    std::size_t channelCount() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4; }

    // A cleared image of the given size and type.
    static RgbaImage make(int32_t width, int32_t height, FileType type);

    // The pixel values as T, to be refilled: the vector in place (its memory kept) when it
    // already holds T, else a new empty one.
    template <class T>
    std::vector<T>& reusePixels() {
        if (!std::holds_alternative<std::vector<T>>(pixels)) pixels = std::vector<T>();
        return std::get<std::vector<T>>(pixels);
    }
};

// Full scale of a file channel type: 255, 65535, 1.0.
template <class T>
inline constexpr T kFileFull = T(1);
template <>
inline constexpr uint8_t kFileFull<uint8_t> = 255;
template <>
inline constexpr uint16_t kFileFull<uint16_t> = 65535;

}  // namespace corvel::cli
