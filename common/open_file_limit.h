#pragma once
// The process's open-file limit. A desktop session starts programs with a
// soft limit of 1024 and a hard limit far higher; the soft one is only a
// default, which a program that needs more raises itself.
#include <cstddef>

struct open_file_limit {
    std::size_t soft_before = 0; // the soft limit the process started with
    std::size_t soft = 0;        // the soft limit now
    std::size_t hard = 0;        // the most it could be raised to
    int error = 0;               // errno of a raise that failed, else 0
};

// The limit as it stands (RLIM_INFINITY read as the kernel's own ceiling).
open_file_limit current_open_file_limit();

// Raises the soft limit to the hard one (to the kernel's ceiling, fs.nr_open,
// when the hard one is unlimited); what it was and what it is now.
open_file_limit raise_open_file_limit();

// The descriptors the process holds now (its /proc/self/fd); 0 when unknown.
std::size_t open_descriptor_count();
