// SPDX-License-Identifier: GPL-3.0-or-later
// What the option parser asks of the output set-up: an output file with the options gathered for it, a
// -map, and the question whether an existing file may be overwritten.
#pragma once

struct FileOptions;

[[nodiscard]] int add_output_file(FileOptions* o, const char* filename);
[[nodiscard]] int add_stream_map(FileOptions* o, const char* arg);
[[nodiscard]] int confirm_output_overwrite(const char* filename);
