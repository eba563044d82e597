// Frames from the server as text for a person: the user directory, status changes, notices.
#pragma once

#include <QString>

#include "ws/Workstation.h"

namespace pvws {

QString Describe(const Frame& frame);

}  // namespace pvws
