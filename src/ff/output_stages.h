// SPDX-License-Identifier: GPL-3.0-or-later
// Entry points of the output side: encoder set-up, encoding, stream copy, muxing.
#pragma once

#include <string>

#include "ff/output_track.h"

struct SourceStream;

// frame_encode.cpp, encoder_feed.cpp
int track_under_time_limit(OutputTrack* ost);
void close_track(OutputTrack* ost);
void finish_track(OutputTrack* ost);
int drain_graph_outputs(int flush);
void drain_all_encoders();

// output_mux.cpp, stream_copy.cpp
int ensure_track_ready(OutputTrack* ost, AVFrame* frame, unsigned fatal);
int write_header_when_ready(MuxOutput* of, int file_index);
void mux_track_packet(MuxOutput* of, AVPacket* pkt, OutputTrack* ost, int eof);
int track_wants_packet(SourceStream* ist, OutputTrack* ost);
void copy_packet_to_track(SourceStream* ist, OutputTrack* ost, const AVPacket* pkt);

// encoder_open.cpp: opens the stream's encoder from its first frame (or none); on failure `error` may
// hold the text of "Error initializing output stream".
int open_stream_encoder(OutputTrack* ost, AVFrame* frame, std::string* error);

// encoder_config.cpp: the encoder's settings from the graph's sink and the first frame (or none).
int configure_encoder(OutputTrack* ost, AVFrame* frame);

// frame_encode.cpp: one filtered frame (null: the end of the stream, video only) to the encoder, and the
// encoder's packets on to muxing; draining an encoder at the end (0 or a fatal error).
void encode_video_frame(MuxOutput* of, OutputTrack* ost, AVFrame* frame);
void encode_audio_frame(MuxOutput* of, OutputTrack* ost, AVFrame* frame);
int drain_encoder(MuxOutput* of, OutputTrack* ost);

// ffmpeg_sub.cpp: a subtitle encoder takes what its input decodes to (text or bitmap); else `error` says why.
int check_subtitle_conversion(OutputTrack* ost, std::string* error);

// stream_copy.cpp: the muxer stream's parameters and time base for a copied stream.
int set_up_stream_copy(OutputTrack* ost);
