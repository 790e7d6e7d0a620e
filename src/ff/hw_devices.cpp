// SPDX-License-Identifier: GPL-3.0-or-later
// Hardware devices named with -init_hw_device, kept for the run and released at its end.
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
}

extern "C" {
#include <libavfilter/avfilter.h>
}

#include "ff/ffmpeg.h"

namespace {

struct HWDevice {
    std::string name;
    AVHWDeviceType type;
    AVBufferRef* device_ref;
};

std::vector<HWDevice>& hw_devices() {
    static std::vector<HWDevice> devices;
    return devices;
}

// -filter_hw_device: the device given to filters; empty for the last device made.
std::string& filter_device_name() {
    static std::string name;
    return name;
}

}  // namespace

static HWDevice* find_device(const std::string& name) {
    for (HWDevice& d : hw_devices()) {
        if (d.name == name)
            return &d;
    }
    return nullptr;
}

// "type[=name][:device[,key=value...]]" opens a device; "type[=name]@source" derives one from the device
// named source.
int hw_device_from_spec(const char* arg, void** dev) {
    std::string spec(arg);
    size_t end = spec.find_first_of("=:@");
    std::string type_name = spec.substr(0, end);
    AVHWDeviceType type = av_hwdevice_find_type_by_name(type_name.c_str());
    if (type == AV_HWDEVICE_TYPE_NONE) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": unknown device type\n", arg);
        return AVERROR(EINVAL);
    }
    std::string name = type_name + std::to_string(hw_devices().size());
    std::string rest = end == std::string::npos ? "" : spec.substr(end);
    if (!rest.empty() && rest[0] == '=') {
        size_t stop = rest.find_first_of(":@");
        name = rest.substr(1, stop == std::string::npos ? std::string::npos : stop - 1);
        rest = stop == std::string::npos ? "" : rest.substr(stop);
        if (find_device(name)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Invalid device specification \"%s\": named device already exists\n", arg);
            return AVERROR(EINVAL);
        }
    }
    AVBufferRef* ref = nullptr;
    int err = 0;
    if (!rest.empty() && rest[0] == '@') {
        HWDevice* source = find_device(rest.substr(1));
        if (!source) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": invalid source device name\n",
                   arg);
            return AVERROR(EINVAL);
        }
        err = av_hwdevice_ctx_create_derived(&ref, type, source->device_ref, 0);
    } else {
        std::string device;
        AVDictionary* options = nullptr;
        if (!rest.empty() && rest[0] == ':') {
            std::string d = rest.substr(1);
            size_t comma = d.find(',');
            device = d.substr(0, comma);
            if (comma != std::string::npos &&
                av_dict_parse_string(&options, d.c_str() + comma + 1, "=", ",", 0) < 0) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Invalid device specification \"%s\": failed to parse options\n", arg);
                return AVERROR(EINVAL);
            }
        }
        err = av_hwdevice_ctx_create(&ref, type, device.empty() ? nullptr : device.c_str(), options, 0);
        av_dict_free(&options);
    }
    if (err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
        return err;
    }
    hw_devices().push_back(HWDevice{name, type, ref});
    if (dev)
        *dev = ref;
    return 0;
}

int hw_device_for_decoder(AVHWDeviceType type, const std::string& device) {
    if (!device.empty()) {
        HWDevice* named = find_device(device);
        if (named && named->type == type)
            return 0;
    }
    AVBufferRef* ref = nullptr;
    int err = av_hwdevice_ctx_create(&ref, type, device.empty() ? nullptr : device.c_str(), nullptr, 0);
    if (err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
        return err;
    }
    std::string name = std::string(av_hwdevice_get_type_name(type)) + std::to_string(hw_devices().size());
    hw_devices().push_back(HWDevice{name, type, ref});
    return 0;
}

int hw_device_set_for_filters(const char* name) {
    HWDevice* d = find_device(name);
    if (!d) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid filter device %s.\n", name);
        return AVERROR(EINVAL);
    }
    filter_device_name() = name;
    return 0;
}

void release_hw_devices() {
    for (HWDevice& d : hw_devices())
        av_buffer_unref(&d.device_ref);
    hw_devices().clear();
    filter_device_name().clear();
}

// Every filter of the graph gets the device named by -filter_hw_device, else the last device made, for
// filters that upload to or map into hardware frames.
int attach_filter_hw_device(FilterNetwork* fg) {
    HWDevice* d = nullptr;
    if (!filter_device_name().empty())
        d = find_device(filter_device_name());
    else if (!hw_devices().empty())
        d = &hw_devices().back();
    if (!d)
        return 0;
    for (unsigned i = 0; i < fg->built->nb_filters; i++) {
        AVFilterContext* f = fg->built->filters[i];
        if (f->hw_device_ctx)
            continue;
        if (!(f->hw_device_ctx = av_buffer_ref(d->device_ref)))
            return AVERROR(ENOMEM);
    }
    return 0;
}
