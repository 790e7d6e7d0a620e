// Hardware devices named with -init_hw_device, kept for the run and released at its end.
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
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
int hw_device_init_from_string(const char* arg, void** dev) {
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

bool hw_device_exists(const char* name) {
    return find_device(name) != nullptr;
}

void hw_device_free_all() {
    for (HWDevice& d : hw_devices())
        av_buffer_unref(&d.device_ref);
    hw_devices().clear();
}

// Filters run in software: no device is attached to the graphs.
int hw_device_setup_for_filter(FilterGraph*) {
    return 0;
}
