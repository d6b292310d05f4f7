// Which CUDA parts this build has (private to the folder).
#pragma once

namespace cuda::detail {

// Without the CUDA toolkit: logs once, at the first call, that this build has
// no NvFBC capture and no CUDA encode devices.
void note_without_toolkit();

} // namespace cuda::detail
