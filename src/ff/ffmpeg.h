// SPDX-License-Identifier: GPL-3.0-or-later
// The state a run of the engine works on, reached through engine(): the settings its command line gave
// (EngineSettings), the tables of the files, streams and graphs it opened, and its hardware devices.
// Including this header brings in the records of every stage and the helpers they share.
#pragma once

#include <memory>
#include <vector>

#include "ff/cmdline/file_options.h"
#include "ff/cmdutils.h"
#include "ff/ffmpeg_filter.h"
#include "ff/hw_devices.h"
#include "ff/input/sources.h"
#include "ff/libav_helpers.h"
#include "ff/output_stages.h"
#include "ff/run.h"
#include "ff/run_benchmark.h"
#include "ff/setup/outputs.h"

// What -abort_on asks for: bits of EngineSettings::abort_conditions.
inline constexpr int kAbortOnEmptyOutput = 0x1;        // no output wrote a packet
inline constexpr int kAbortOnEmptyOutputStream = 0x2;  // some output stream wrote no packet

// The records of one kind that a run made, in the order of the command line; the run owns them.
template <typename Record>
using RunTable = std::vector<std::unique_ptr<Record>>;

struct Engine : EngineSettings {
    // Filled while the command line is read and the files are opened, emptied when the run is cleaned up.
    RunTable<SourceFile> source_files;
    RunTable<SourceStream> source_streams;
    RunTable<MuxOutput> mux_outputs;
    RunTable<OutputTrack> output_tracks;
    RunTable<FilterNetwork> filter_networks;  // goes first: its graphs point at streams and tracks
    HwDeviceRegistry hw_devices;
};

// The one state of the process's engine; a run starts by emptying its tables.
Engine& engine();
