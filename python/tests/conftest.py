# The module under test is imported from PYTHONPATH (the build tree's python/ folder, or an
# installed package); CORVEL_COMMAND names the corvel command whose renders it must match.
import os
import shutil

import numpy as np
import pytest


@pytest.fixture(scope="session")
def corvel_command():
    command = os.environ.get("CORVEL_COMMAND") or shutil.which("corvel")
    if not command:
        pytest.fail("set CORVEL_COMMAND to the corvel command the module is compared with")
    return command


def picture(dtype, height=37, width=53, seed=7):
    """A matte with soft and hard edges, holes and noise, colour under alpha 0 included;
    float pictures hold colour outside 0..1 too."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    disk = np.clip(1.2 - np.hypot((x - width * 0.45) / (width * 0.3), (y - height * 0.5) / (height * 0.35)), 0, 1)
    alpha = np.where(rng.random((height, width)) < 0.05, 0.0, disk)
    alpha[:, : width // 6] = 0.0
    alpha[height // 3 : height // 3 + 4, width // 2 :] = 1.0
    rgb = rng.random((height, width, 3))
    if dtype == np.float32:
        rgb = rgb * 1.6 - 0.3
        return np.dstack([rgb, alpha]).astype(np.float32)
    full = np.iinfo(dtype).max
    return np.rint(np.dstack([rgb, alpha]) * full).clip(0, full).astype(dtype)
