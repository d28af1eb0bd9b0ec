// corvel._corvel: the effect on numpy arrays. An H x W x 4 RGBA array (straight alpha) of
// uint8, uint16 or float32, of any strides, goes through the runner's conversions into a
// world of the matching depth (8-bit, 16-bit, float), the effect renders it through the
// smart commands as the command does, and the output world comes back through the same
// conversions into a new array or the caller's. The keywords, their ranges and defaults
// are the effect's declared parameter records; nothing here restates them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvel/runner/convert.h"
#include "corvel/runner/effect.h"
#include "corvel/runner/params.h"

namespace py = pybind11;

namespace corvel::python {

namespace {

// Memory ran out for a render: raised as MemoryError with what did not fit.
struct OutOfMemory {
    std::string message;
};

// The most threads a render takes, as the command's --threads.
constexpr long kMaxThreads = 1024;

// One keyword of render(): a declared parameter that takes a value.
struct Keyword {
    std::string name;   // "edge_blur", "custom_color"
    std::string title;  // "Edge Blur", as declared
    std::size_t position = 0;
    std::vector<std::string> choices;  // a popup's choices, lowercased
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The records as the effect declares them, and the keywords they give, made once.
struct Table {
    std::vector<ParamDef> declared;
    std::vector<Keyword> keywords;
};

const Table& table() {
    static const Table t = [] {
        Table made;
        made.declared = runner::Effect().declared();
        for (std::size_t i = 0; i < made.declared.size(); ++i) {
            const ParamDef& def = made.declared[i];
            std::string name = runner::optionName(def);
            if (name.empty()) continue;
            std::replace(name.begin(), name.end(), '-', '_');
            Keyword k{name, std::string(def.name, strnlen(def.name, sizeof def.name)), i, {}};
            if (def.paramType == kParamPopup)
                for (const std::string& c : runner::popupChoices(def)) k.choices.push_back(lower(c));
            made.keywords.push_back(std::move(k));
        }
        return made;
    }();
    return t;
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string quotedChoices(const Keyword& k) {
    std::string s;
    for (std::size_t i = 0; i < k.choices.size(); ++i)
        s += (i == 0 ? "" : i + 1 == k.choices.size() ? " or " : ", ") + ("'" + k.choices[i] + "'");
    return s;
}

// What a keyword accepts, for error messages: "a number of pixels from 0 to 100".
std::string accepts(const Keyword& k, const ParamDef& def) {
    switch (def.paramType) {
        case kParamFloatSlider:
            return "a number of pixels from " + number(def.u.floatSlider.validMin) + " to " +
                   number(def.u.floatSlider.validMax);
        case kParamPopup: return "one of " + quotedChoices(k);
        case kParamCheckbox: return "True or False";
        default: return "an (r, g, b) colour of three integers from 0 to 255";
    }
}

std::string reprOf(py::handle value) { return py::repr(value).cast<std::string>(); }

[[noreturn]] void refuse(PyObject* type, const Keyword& k, const ParamDef& def, py::handle value) {
    PyErr_SetString(type, (k.name + "=" + reprOf(value) + ": " + k.title + " takes " + accepts(k, def)).c_str());
    throw py::error_already_set();
}

bool isBool(py::handle value) {
    static const py::handle numpyBool = py::object(py::module_::import("numpy").attr("bool_")).release();
    return PyBool_Check(value.ptr()) || py::isinstance(value, numpyBool);
}

// An integer that is not a bool (int, numpy's integers), as a long; nullopt otherwise.
std::optional<long long> integerOf(py::handle value) {
    if (isBool(value) || !PyIndex_Check(value.ptr())) return std::nullopt;
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow) return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Stores `value` in the record of keyword `k` as the host hands it to a render: sliders
// as a double in the valid range, popups as their 1-based choice, checkboxes 0 or 1,
// colours as three bytes (alpha kept). Raises TypeError or ValueError naming the keyword.
void setValue(const Keyword& k, ParamDef& def, py::handle value) {
    switch (def.paramType) {
        case kParamFloatSlider: {
            if (isBool(value) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
                !PyObject_HasAttrString(value.ptr(), "__float__"))
                refuse(PyExc_TypeError, k, def, value);
            const double v = PyFloat_AsDouble(value.ptr());
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            const auto& s = def.u.floatSlider;
            if (!std::isfinite(v) || v < s.validMin || v > s.validMax) refuse(PyExc_ValueError, k, def, value);
            def.u.floatSlider.value = v;
            return;
        }
        case kParamPopup: {
            if (!PyUnicode_Check(value.ptr())) refuse(PyExc_TypeError, k, def, value);
            const std::string text = lower(value.cast<std::string>());
            const auto it = std::find(k.choices.begin(), k.choices.end(), text);
            if (it == k.choices.end()) refuse(PyExc_ValueError, k, def, value);
            def.u.popup.value = static_cast<int32_t>(it - k.choices.begin()) + 1;
            return;
        }
        case kParamCheckbox:
            if (!isBool(value)) refuse(PyExc_TypeError, k, def, value);
            def.u.checkbox.value = PyObject_IsTrue(value.ptr()) ? 1 : 0;
            return;
        case kParamColor: {
            if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr()))
                refuse(PyExc_TypeError, k, def, value);
            const py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
            if (seq.size() != 3) refuse(PyExc_ValueError, k, def, value);
            uint8_t rgb[3];
            for (std::size_t i = 0; i < 3; ++i) {
                const auto c = integerOf(seq[i]);
                if (!c) refuse(PyExc_TypeError, k, def, value);
                if (*c < 0 || *c > 255) refuse(PyExc_ValueError, k, def, value);
                rgb[i] = static_cast<uint8_t>(*c);
            }
            def.u.color.value.red = rgb[0];
            def.u.color.value.green = rgb[1];
            def.u.color.value.blue = rgb[2];
            return;
        }
        default: break;
    }
}

// The records of one render: as declared, with the values of the keywords given.
std::vector<ParamDef> recordsFor(const py::kwargs& values) {
    const Table& t = table();
    std::vector<ParamDef> records = t.declared;
    for (const auto& [key, value] : values) {
        const std::string name = py::str(key).cast<std::string>();
        const auto k = std::find_if(t.keywords.begin(), t.keywords.end(), [&](const Keyword& w) { return w.name == name; });
        if (k == t.keywords.end()) {
            std::string names;
            for (const Keyword& w : t.keywords) names += (names.empty() ? "" : ", ") + w.name;
            throw py::type_error("render() got an unexpected keyword argument '" + name + "'; the effect's are " + names +
                                 ", and threads and out");
        }
        setValue(*k, records[k->position], value);
    }
    return records;
}

int threadsFor(py::handle threads) {
    if (threads.is_none()) return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const auto n = integerOf(threads);
    if (!n) throw py::type_error("threads=" + reprOf(threads) + ": threads takes None or an integer from 1 to " +
                                 std::to_string(kMaxThreads));
    if (*n < 1 || *n > kMaxThreads)
        throw py::value_error("threads=" + reprOf(threads) + ": threads takes None or an integer from 1 to " +
                              std::to_string(kMaxThreads));
    return static_cast<int>(*n);
}

std::string shapeText(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtypeText(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// The depth an array's dtype renders at; TypeError naming `what` for other dtypes.
PixelDepth depthOf(const py::array& a, const char* what) {
    if (py::isinstance<py::array_t<uint8_t>>(a)) return PixelDepth::k8;
    if (py::isinstance<py::array_t<uint16_t>>(a)) return PixelDepth::k16;
    if (py::isinstance<py::array_t<float>>(a)) return PixelDepth::kFloat;
    throw py::type_error(std::string(what) + " has dtype " + dtypeText(a) +
                         "; expected uint8, uint16 or float32 (in the machine's byte order)");
}

// An RGBA array's pixels: the first channel's address and the strides in bytes.
struct Strided {
    char* data = nullptr;
    py::ssize_t row = 0, pixel = 0, channel = 0;
};

template <class T>
bool packedRows(const Strided& a) {
    return a.pixel == 4 * static_cast<py::ssize_t>(sizeof(T)) && a.channel == static_cast<py::ssize_t>(sizeof(T)) &&
           reinterpret_cast<std::uintptr_t>(a.data) % alignof(T) == 0 && a.row % static_cast<py::ssize_t>(alignof(T)) == 0;
}

// Pixels of a strided array gathered into (or scattered from) packed RGBA runs of this
// many, on the stack: the conversions take packed rows, and a band may not allocate.
constexpr int32_t kRun = 64;

// Renders `in` (width x height RGBA of the file type depth D writes) with `records` into
// the effect's output world: the array's pixels go straight into the input world, in
// bands on the host's threads. Runs without the GIL.
template <class D>
void renderArray(const Strided& in, int32_t width, int32_t height, const std::vector<ParamDef>& records, int threads,
                 runner::Effect& effect) {
    using T = runner::FileChannel<D>;
    const PixelWorld world = effect.prepare(width, height, D::depth);
    const bool packed = packedRows<T>(in);
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 *
                              (sizeof(T) + sizeof(typename D::Channel));
    runner::forRows(effect.rowBands(threads), height, bytes, [&](int32_t first, int32_t last) {
        T run[kRun * 4];
        for (int32_t y = first; y < last; ++y) {
            const char* base = in.data + y * in.row;
            if (packed) {
                runner::rgbaRowToWorld<D>(reinterpret_cast<const T*>(base), width, pixelAt<D>(world, 0, y));
                continue;
            }
            for (int32_t x0 = 0; x0 < width; x0 += kRun) {
                const int32_t n = std::min(kRun, width - x0);
                for (int32_t x = 0; x < n; ++x)
                    for (int c = 0; c < 4; ++c)
                        std::memcpy(&run[x * 4 + c], base + (x0 + x) * in.pixel + c * in.channel, sizeof(T));
                runner::rgbaRowToWorld<D>(run, n, pixelAt<D>(world, x0, y));
            }
        }
    });
    const HostError e = effect.renderPrepared(records, threads);
    if (e == kErrOutOfMemory) throw std::bad_alloc();
    if (e != kErrNone)
        throw std::runtime_error("the effect's render failed: host error " + std::to_string(e) + " (" +
                                 runner::hostErrorMeaning(e) + ")");
}

// The output world straight into the caller's array, in bands on the host's threads.
template <class D>
void copyOut(runner::Effect& effect, const Strided& out, int32_t width, int32_t height, int threads) {
    using T = runner::FileChannel<D>;
    const PixelWorld world = effect.output();
    const bool packed = packedRows<T>(out);
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 *
                              (sizeof(T) + sizeof(typename D::Channel));
    runner::forRows(effect.rowBands(threads), height, bytes, [&](int32_t first, int32_t last) {
        T run[kRun * 4];
        for (int32_t y = first; y < last; ++y) {
            char* base = out.data + y * out.row;
            if (packed) {
                runner::worldRowToRgba<D>(pixelAt<D>(world, 0, y), width, reinterpret_cast<T*>(base));
                continue;
            }
            for (int32_t x0 = 0; x0 < width; x0 += kRun) {
                const int32_t n = std::min(kRun, width - x0);
                runner::worldRowToRgba<D>(pixelAt<D>(world, x0, y), n, run);
                for (int32_t x = 0; x < n; ++x)
                    for (int c = 0; c < 4; ++c)
                        std::memcpy(base + (x0 + x) * out.pixel + c * out.channel, &run[x * 4 + c], sizeof(T));
            }
        }
    });
}

// With nothing to do (runner::copiesInput): packed rows straight from `in` to `out` through
// the conversions, in bands on the host's threads, no world touched. False, doing nothing,
// where the arrays' rows are not packed or the two overlap other than as one array.
template <class D>
bool copyThrough(runner::Effect& effect, const Strided& in, const Strided& out, int32_t width, int32_t height,
                 int threads) {
    using T = runner::FileChannel<D>;
    if (!packedRows<T>(in) || !packedRows<T>(out)) return false;
    const auto span = [&](const Strided& a) {
        const py::ssize_t last = static_cast<py::ssize_t>(height - 1) * a.row;
        return std::pair{a.data + std::min<py::ssize_t>(0, last),
                         a.data + std::max<py::ssize_t>(0, last) + static_cast<py::ssize_t>(width) * a.pixel};
    };
    const auto [inFirst, inEnd] = span(in);
    const auto [outFirst, outEnd] = span(out);
    const bool same = in.data == out.data && in.row == out.row;
    if (!same && inFirst < outEnd && outFirst < inEnd) return false;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 * sizeof(T) * 2;
    runner::forRows(effect.rowBands(threads), height, bytes, [&](int32_t first, int32_t last) {
        for (int32_t y = first; y < last; ++y)
            runner::rgbaRowThroughDepth<D>(reinterpret_cast<const T*>(in.data + y * in.row), width,
                                           reinterpret_cast<T*>(out.data + y * out.row));
    });
    return true;
}

// Effects kept between renders: a render's worlds, the host's threads and the memory it
// keeps for them outlive the call, so that a sequence of frames maps no fresh memory
// (each render parks its worlds; the host frees their memory once idle for a while).
// Renders on several Python threads at once take an Effect each.
class EffectCache {
public:
    std::unique_ptr<runner::Effect> take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto effect = std::move(idle_.back());
                idle_.pop_back();
                return effect;
            }
        }
        return std::make_unique<runner::Effect>();
    }
    void give(std::unique_ptr<runner::Effect> effect) noexcept {
        effect->park();
        std::lock_guard lock(mu_);
        if (idle_.size() >= kKept) return;  // freed on leaving
        try {
            idle_.push_back(std::move(effect));
        } catch (...) {
        }
    }

private:
    static constexpr std::size_t kKept = 4;
    std::mutex mu_;
    std::vector<std::unique_ptr<runner::Effect>> idle_;
};

// Never destroyed: its Effects' threads are left to the process's end, not joined while
// the interpreter shuts down.
EffectCache& effects() {
    static EffectCache* cache = new EffectCache;
    return *cache;
}

Strided stridedOf(const py::array& a, char* data) { return Strided{data, a.strides(0), a.strides(1), a.strides(2)}; }

const char* depthName(PixelDepth depth) {
    return depth == PixelDepth::k8 ? "uint8" : depth == PixelDepth::k16 ? "uint16" : "float32";
}

py::array render(const py::object& rgbaArg, const py::object& threadsArg, const py::object& outArg, const py::kwargs& values) {
    if (!py::isinstance<py::array>(rgbaArg))
        throw py::type_error("rgba must be a numpy.ndarray of shape (height, width, 4), not " +
                             py::str(py::type::handle_of(rgbaArg).attr("__name__")).cast<std::string>());
    const py::array rgba = py::reinterpret_borrow<py::array>(rgbaArg);
    if (rgba.ndim() != 3 || rgba.shape(2) != 4)
        throw py::value_error("rgba has shape " + shapeText(rgba) + "; expected (height, width, 4): RGBA pixels");
    const PixelDepth depth = depthOf(rgba, "rgba");
    if (rgba.shape(0) == 0 || rgba.shape(1) == 0)
        throw py::value_error("rgba has shape " + shapeText(rgba) + "; a picture needs at least one pixel");
    constexpr auto kMaxSide = std::numeric_limits<int32_t>::max();
    if (rgba.shape(0) > kMaxSide || rgba.shape(1) > kMaxSide)
        throw py::value_error("rgba has shape " + shapeText(rgba) + "; height and width go up to " +
                              std::to_string(kMaxSide));
    const auto height = static_cast<int32_t>(rgba.shape(0)), width = static_cast<int32_t>(rgba.shape(1));

    py::array out;
    if (!outArg.is_none()) {
        if (!py::isinstance<py::array>(outArg))
            throw py::type_error("out must be None or a numpy.ndarray like rgba, not " +
                                 py::str(py::type::handle_of(outArg).attr("__name__")).cast<std::string>());
        out = py::reinterpret_borrow<py::array>(outArg);
        if (out.ndim() != 3 || out.shape(0) != rgba.shape(0) || out.shape(1) != rgba.shape(1) || out.shape(2) != 4)
            throw py::value_error("out has shape " + shapeText(out) + "; expected rgba's " + shapeText(rgba));
        if (!out.dtype().is(rgba.dtype()) && !out.dtype().equal(rgba.dtype()))
            throw py::type_error("out has dtype " + dtypeText(out) + "; expected rgba's " + dtypeText(rgba));
        if (!out.writeable()) throw py::value_error("out is read-only");
    }
    const std::vector<ParamDef> records = recordsFor(values);
    const int threads = threadsFor(threadsArg);

    const Strided in = stridedOf(rgba, static_cast<char*>(const_cast<void*>(rgba.data())));
    auto fail = [&] {
        return OutOfMemory{"not enough memory to render a " + std::to_string(width) + "x" + std::to_string(height) + " " +
                           depthName(depth) + " picture"};
    };
    std::unique_ptr<runner::Effect> effect;
    struct GiveBack {
        std::unique_ptr<runner::Effect>& effect;
        ~GiveBack() {
            if (effect) effects().give(std::move(effect));
        }
    } giveBack{effect};
    bool madeOut = false;
    const auto makeOut = [&] {
        if (outArg.is_none() && !madeOut)
            out = py::array(rgba.dtype(), std::vector<py::ssize_t>{rgba.shape(0), rgba.shape(1), 4});
        madeOut = true;
    };
    if (runner::copiesInput(records, runner::RenderRegion{HostRect{0, 0, width, height}})) {
        makeOut();
        const Strided dst = stridedOf(out, static_cast<char*>(out.mutable_data()));
        bool copied = false;
        try {
            py::gil_scoped_release release;
            effect = effects().take();
            withDepth(depth, [&](auto d) { copied = copyThrough<decltype(d)>(*effect, in, dst, width, height, threads); });
        } catch (const std::bad_alloc&) {
            effect.reset();
            throw fail();
        }
        if (copied) return out;
    }
    try {
        py::gil_scoped_release release;
        if (!effect) effect = effects().take();
        withDepth(depth, [&](auto d) { renderArray<decltype(d)>(in, width, height, records, threads, *effect); });
    } catch (const std::bad_alloc&) {
        effect.reset();  // a render that ran out of memory keeps none of it
        throw fail();
    }
    makeOut();
    const Strided dst = stridedOf(out, static_cast<char*>(out.mutable_data()));
    {
        py::gil_scoped_release release;
        withDepth(depth, [&](auto d) { copyOut<decltype(d)>(*effect, dst, width, height, threads); });
        effects().give(std::move(effect));
    }
    return out;
}

py::list params() {
    py::list list;
    const Table& t = table();
    for (const Keyword& k : t.keywords) {
        const ParamDef& def = t.declared[k.position];
        py::dict entry;
        entry["name"] = k.name;
        entry["title"] = k.title;
        entry["id"] = def.id;
        switch (def.paramType) {
            case kParamFloatSlider:
                entry["type"] = "float";
                entry["default"] = static_cast<double>(def.u.floatSlider.defaultValue);
                entry["min"] = static_cast<double>(def.u.floatSlider.validMin);
                entry["max"] = static_cast<double>(def.u.floatSlider.validMax);
                break;
            case kParamPopup: {
                entry["type"] = "choice";
                entry["default"] = k.choices.at(static_cast<std::size_t>(def.u.popup.defaultValue - 1));
                py::tuple choices(k.choices.size());
                for (std::size_t c = 0; c < k.choices.size(); ++c) choices[c] = k.choices[c];
                entry["choices"] = choices;
                break;
            }
            case kParamCheckbox:
                entry["type"] = "bool";
                entry["default"] = def.u.checkbox.defaultValue != 0;
                break;
            case kParamColor: {
                const ColorArgb8 c = def.u.color.defaultValue;
                entry["type"] = "color";
                entry["default"] = py::make_tuple(int{c.red}, int{c.green}, int{c.blue});
                break;
            }
            default: break;
        }
        entry["description"] = accepts(k, def);
        list.append(entry);
    }
    return list;
}

}  // namespace

}  // namespace corvel::python

PYBIND11_MODULE(_corvel, m) {
    using namespace corvel::python;
    m.doc() = "The Corvel edge effect on numpy arrays (the compiled part of the corvel package).";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const OutOfMemory& e) {
            PyErr_SetString(PyExc_MemoryError, e.message.c_str());
        }
    });
    m.def("render", &render, py::arg("rgba"), py::kw_only(), py::arg("threads") = py::none(),
          py::arg("out") = py::none(),
          "render(rgba, *, threads=None, out=None, **params): the effect on an RGBA array; see corvel.render.");
    m.def("params", &params, "The effect's parameters as it declares them: one dict per keyword of render().");
    m.def("about", [] { return corvel::runner::Effect().about(); }, "The effect's about text.");
    m.attr("effect_version") = corvel::runner::describeVersionWord(corvel::runner::Effect().versionWord());
    m.attr("__version__") = CORVEL_VERSION;
}
