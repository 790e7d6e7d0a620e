// Entry points shared by the output side's files: opening an encoder, setting up a stream copy.
#pragma once

#include <string>

#include "ff/ffmpeg.h"

// encoder_open.cpp: opens the stream's encoder from its first frame (or none); on failure `error` may
// hold the text of "Error initializing output stream".
int open_stream_encoder(OutputStream* ost, AVFrame* frame, std::string* error);

// stream_copy.cpp: the muxer stream's parameters and time base for a copied stream.
int set_up_stream_copy(OutputStream* ost);
