// SPDX-License-Identifier: GPL-3.0-or-later
// The hardware devices of a run: opened by -init_hw_device (and its -vaapi_device/-qsv_device
// shortcuts) or for a -hwaccel decoder, handed to the run's filter graphs, and let go of all at once
// when the run ends. The run's state owns one registry.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct AVFilterGraph;

class HwDeviceRegistry {
public:
    // A device from its description: "kind[=name][:path[,key=value...]]" opens one, "kind[=name]@other"
    // derives one from the device called other. Unnamed devices are called after their kind and place.
    int add(std::string_view description);

    // -hwaccel with -hwaccel_device: the device of that name when it is of the kind, else a new one
    // opened on the path (the library's default with none). It serves the run's filters as well.
    int add_for_decoder(AVHWDeviceType kind, const std::string& path_or_name);

    // -filter_hw_device: the filters get the named device instead of the newest one.
    int pick_for_filters(std::string_view name);

    // Every filter of the graph that has no device yet gets a reference to the filters' device.
    int lend_to(AVFilterGraph& graph) const;

    // The run has ended: every reference the registry holds goes.
    void clear();

    size_t size() const { return devices_.size(); }

private:
    struct Unref {
        void operator()(AVBufferRef* ref) const { av_buffer_unref(&ref); }
    };
    using DeviceRef = std::unique_ptr<AVBufferRef, Unref>;
    struct Device {
        std::string name;
        AVHWDeviceType kind = AV_HWDEVICE_TYPE_NONE;
        DeviceRef ref;
    };

    const Device* named(std::string_view name) const;
    std::string next_name(AVHWDeviceType kind) const;

    std::vector<Device> devices_;
    std::string for_filters_;  // empty: the newest device
};
