// SPDX-License-Identifier: GPL-3.0-or-later
// Choice of the camera's capture size, frame rate and pixel format for the next capture.
#pragma once

#include <string>

// From the camera's capabilities in videoDevicesInfo and the target width (appConfig.width): the
// widest picture not wider than the target, a ranged capability used at exactly the target width,
// the chosen capability's highest rate. Outputs stay 0 and empty when the camera has no entry.
void detectInputParams(std::string cameraName, int* frameRate, int* width, int* height,
                       std::string* pixelFormat);
