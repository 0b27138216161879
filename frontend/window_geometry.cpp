/*
 * Cuts the window's content size to 90 % of the work area, each dimension on its own, and reports
 * whether either was cut.
 */
#include "frontend/window_geometry.h"

window_geometry fit_to_work_area(int content_width, int content_height, int work_width,
                                 int work_height) {
    const float limit_width = static_cast<float>(0.9 * static_cast<double>(work_width));
    const float limit_height = static_cast<float>(0.9 * static_cast<double>(work_height));
    float width = static_cast<float>(content_width);
    float height = static_cast<float>(content_height);
    bool shrunk = false;
    if (width > limit_width) {
        width = limit_width;
        shrunk = true;
    }
    if (height > limit_height) {
        height = limit_height;
        shrunk = true;
    }
    // Float to int truncates: a 1366x768 work area gives limits 1229.4x691.2, so 1280x800 becomes
    // 1229x691 with the flag set.
    return {static_cast<int>(width), static_cast<int>(height), shrunk};
}
