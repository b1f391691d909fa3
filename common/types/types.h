// The value records of the asset store and the records exchanged with other subsystems.
#pragma once

#include "common/types/asset.h"
#include "common/types/metadata.h"
#include "common/types/net.h"
#include "common/types/records.h"
#include "common/types/zuvitime.h"
