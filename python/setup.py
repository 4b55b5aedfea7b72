"""Builds the extension aria._aria with the project's own CMake build (the tree above this
directory), so that pip and python3 -m build make the same module as cmake does. The version
is the project's one (the root CMakeLists.txt). CMAKE_ARGS adds options (e.g. a compiler
launcher), CMAKE_BUILD_PARALLEL_LEVEL the build's jobs."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"project\(\s*robot_path\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not m:
        sys.exit(f"{ROOT / 'CMakeLists.txt'}: no `project(robot_path VERSION X.Y.Z`")
    return m.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "aria" / "include" / "Aria.h").exists():
            sys.exit(f"aria: the C++ sources are not at {ROOT} (an sdist is not supported: "
                     "build from the source tree)")
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        tree = Path(self.build_temp).resolve() / "cmake"
        # Only the library and the module: no emulator, tests or install rules.
        args = [
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DROBOT_PYTHON=ON",
            "-DROBOT_SIM=OFF",
            "-DROBOT_TESTS=OFF",
            "-DROBOT_BENCH=OFF",
            "-DROBOT_INSTALL=OFF",
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
        ]
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), *args], check=True)
        build = ["cmake", "--build", str(tree), "--target", "aria_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["--parallel", str(os.cpu_count() or 1)]
        subprocess.run(build, check=True)
        built = sorted((tree / "python" / "aria").glob("_aria*.so"))
        if len(built) != 1:
            sys.exit(f"aria: expected one _aria*.so in {tree / 'python' / 'aria'}, found {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target)


setup(
    version=project_version(),
    ext_modules=[Extension("aria._aria", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
