// The whole corvel command line: parses argv, runs the subcommand, prints messages on
// standard error and returns the exit code (0 done, 1 render error, 2 usage or input).
#pragma once

namespace corvel::cli {

int corvelMain(int argc, char** argv);

}  // namespace corvel::cli
