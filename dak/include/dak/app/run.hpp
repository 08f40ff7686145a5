#pragma once

// The program's start: GDAL and projection data, the bridge and its hosts,
// then the window's event loop (or, headless, the loopback host alone).

namespace dak {

// Returns the process's exit status.
int run(int argc, char** argv);

} // namespace dak
