// SPDX-License-Identifier: GPL-3.0-or-later
// The streams of an input file as the run uses them: decoder choice and the per-stream input options.
#pragma once

#include <vector>

#include "ff/ffmpeg.h"

namespace castora::input {

// The decoder for a stream: the one forced with -c (which also sets the stream's codec, and with
// -recast_media its type), else the library's for the stream's codec (null when there is none).
int choose_decoder(FileOptions*, AVFormatContext*, AVStream*, const AVCodec** out);

// Appends a record for each of the file's streams to the run's input streams; `scales` gets each
// stream's -itsscale.
int add_input_streams(FileOptions*, AVFormatContext*, int file_index, std::vector<double>* scales);

}  // namespace castora::input
