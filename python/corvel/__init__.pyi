# Type stubs of the corvel package: the keywords, their types and defaults as the effect
# declares them (the tests check these against corvel.params()).
from typing import Literal, Optional, Sequence, TypedDict, TypeVar

import numpy as np
import numpy.typing as npt

__version__: str
effect_version: str

_Pixels = TypeVar("_Pixels", np.uint8, np.uint16, np.float32)

def render(
    rgba: npt.NDArray[_Pixels],
    *,
    edge_blur: float = 0.0,
    blur_direction: Literal["both", "horizontal", "vertical"] = "both",
    edge_dilate: float = 0.0,
    invert_dilate: bool = False,
    custom_color: bool = False,
    dilate_color: Sequence[int] = (255, 0, 0),
    inner_feather: float = 10.0,
    threads: Optional[int] = None,
    out: Optional[npt.NDArray[_Pixels]] = None,
) -> npt.NDArray[_Pixels]: ...

class _Param(TypedDict, total=False):
    name: str
    title: str
    id: int
    type: Literal["float", "choice", "bool", "color"]
    default: object
    min: float
    max: float
    choices: tuple[str, ...]
    description: str

def params() -> list[_Param]: ...
def about() -> str: ...
