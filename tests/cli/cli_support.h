// Running whole corvel command lines in-process and reading what they wrote.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvel/cli/command.h"
#include "corvel/cli/diagnostics.h"

namespace corvel::cli::testing {

struct Outcome {
    int code = -1;
    std::string messages;  // what the command printed on standard error
};

// Runs `corvel args...` in this process, collecting its messages.
inline Outcome runCorvel(std::vector<std::string> args) {
    args.insert(args.begin(), "corvel");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::FILE* capture = std::tmpfile();
    setDiagnostics(capture);
    Outcome outcome;
    outcome.code = corvelMain(static_cast<int>(args.size()), argv.data());
    setDiagnostics(nullptr);
    std::fflush(capture);
    std::rewind(capture);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) outcome.messages.append(buf, n);
    std::fclose(capture);
    return outcome;
}

// Every channel of a file as stored, straight alpha left alone, in type T.
template <class T>
std::vector<T> storedPixels(const std::string& path, OIIO::TypeDesc type, OIIO::ImageSpec* specOut = nullptr) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) return {};
    const OIIO::ImageSpec spec = in->spec();
    if (specOut) *specOut = spec;
    std::vector<T> data(static_cast<std::size_t>(spec.width * spec.height * spec.nchannels));
    if (!in->read_image(0, 0, 0, spec.nchannels, type, data.data())) return {};
    return data;
}

}  // namespace corvel::cli::testing
