// SPDX-License-Identifier: GPL-3.0-or-later
// Entry points shared by the output side's files: encoder set-up, encoding, stream copy.
#pragma once

#include <string>

#include "ff/ffmpeg.h"

// encoder_open.cpp: opens the stream's encoder from its first frame (or none); on failure `error` may
// hold the text of "Error initializing output stream".
int open_stream_encoder(OutputStream* ost, AVFrame* frame, std::string* error);

// encoder_config.cpp: the encoder's settings from the graph's sink and the first frame (or none).
int configure_encoder(OutputStream* ost, AVFrame* frame);

// frame_encode.cpp: one filtered frame (null: the end of the stream, video only) to the encoder, and the
// encoder's packets on to muxing; draining an encoder at the end (0 or a fatal error).
void encode_video_frame(OutputFile* of, OutputStream* ost, AVFrame* frame);
void encode_audio_frame(OutputFile* of, OutputStream* ost, AVFrame* frame);
int drain_encoder(OutputFile* of, OutputStream* ost);

// stream_copy.cpp: the muxer stream's parameters and time base for a copied stream.
int set_up_stream_copy(OutputStream* ost);
