// The imaging component: everything a caller of the imaging factory needs.
#pragma once

#include "platform/imaging/ImagingInterfaces.h"
#include "platform/imaging/ImagingLimits.h"
#include "platform/imaging/ImagingTypes.h"
