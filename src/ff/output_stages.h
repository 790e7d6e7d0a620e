// SPDX-License-Identifier: GPL-3.0-or-later
// Entry points of the output side: encoder set-up, encoding, stream copy, muxing. The track and file
// records they work on are in output_track.h.
#pragma once

#include <string>

#include "ff/output_track.h"

struct SourceStream;

// frame_encode.cpp, encoder_feed.cpp
// 1 while the track is within its file's duration limit; else it is closed and 0 comes back.
int track_under_time_limit(OutputTrack*);
// The encoder takes nothing more; under -shortest the file's duration ends where this track is.
void close_track(OutputTrack*);
// Nothing more for the track, a copy's bitstream filters drained first; under -shortest this also
// ends the file (a copy: at the copy's end).
void finish_track(OutputTrack*);
// What every built graph output has ready goes to its track's encoder; `flush` at the graphs' end.
int drain_graph_outputs(int flush);
void drain_all_encoders();

// output_mux.cpp, stream_copy.cpp
// The track's encoder or copy set up from its first frame (or none), then its file's header once every
// track is ready. A failure is kept: the track is not set up again.
int ensure_track_ready(OutputTrack*, AVFrame*, unsigned fatal);
int write_header_when_ready(MuxOutput*, int file_index);
void mux_track_packet(MuxOutput*, AVPacket*, OutputTrack*, int eof);
int track_wants_packet(SourceStream*, OutputTrack*);
void copy_packet_to_track(SourceStream*, OutputTrack*, const AVPacket*);

// encoder_open.cpp: opens the stream's encoder from its first frame (or none); on failure `error` may
// hold the text of "Error initializing output stream".
int open_stream_encoder(OutputTrack*, AVFrame*, std::string* error);

// encoder_config.cpp: the encoder's settings from the graph's sink and the first frame (or none).
int configure_encoder(OutputTrack*, AVFrame*);

// frame_encode.cpp: one filtered frame (null: the end of the stream, video only) to the encoder, and the
// encoder's packets on to muxing; draining an encoder at the end (0 or a fatal error).
void encode_video_frame(MuxOutput*, OutputTrack*, AVFrame*);
void encode_audio_frame(MuxOutput*, OutputTrack*, AVFrame*);
int drain_encoder(MuxOutput*, OutputTrack*);

// ffmpeg_sub.cpp: a subtitle encoder takes what its input decodes to (text or bitmap); else `error` says why.
int check_subtitle_conversion(OutputTrack*, std::string* error);

// stream_copy.cpp: the muxer stream's parameters and time base for a copied stream.
int set_up_stream_copy(OutputTrack*);
