#pragma once
// The size of the front end's window: its default content size, shrunk to
// fit smaller screens.

// The window's default content size.
inline constexpr int default_content_width = 1280;
inline constexpr int default_content_height = 800;

// The content size and whether the window moves to the work area's origin.
struct window_geometry {
    int width;
    int height;
    bool moved_to_origin;
};
// Each dimension above 0.9 x the work area's (computed in double precision,
// kept as float) is cut to that limit; nothing is enlarged.
window_geometry fit_to_work_area(int content_width, int content_height, int work_width,
                                 int work_height);
