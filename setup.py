"""The corvel Python module, built by CMake: the package's Python files from python/corvel
and the _corvel extension from the CMake target corvel_python (the effect, the runner and
pybind11 from the system), configured for the interpreter that runs pip. Nothing is
downloaded; CMake, a C++20 compiler and pybind11 (Debian: cmake g++ python3-dev
python3-pybind11) must be installed."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
VERSION = re.search(r"project\(Corvel VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    """Builds corvel_python with CMake in the build folder and copies the module where
    setuptools packs it."""

    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DCORVEL_BUILD_TESTS=OFF", "-DCORVEL_BUILD_CLI=OFF", "-DCORVEL_BUILD_BENCH=OFF",
                     "-DCORVEL_BUILD_FREI0R=OFF", "-DCORVEL_BUILD_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", str(build), "--target", "corvel_python", "-j", jobs], check=True)
        built = build / "python" / "corvel" / target.name
        if not built.is_file():
            raise RuntimeError(f"CMake built no {built.name} in {built.parent} (is it built for this Python?)")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="corvel",
    version=VERSION,
    description="The Corvel edge effect on numpy arrays",
    packages=["corvel"],
    package_dir={"": "python"},
    package_data={"corvel": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("corvel._corvel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
)
