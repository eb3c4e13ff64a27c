// The codec's public header: everything the extension modules, the fuzz
// targets and the benchmark call. Stages, lowest first (core/README.md):
// common (bits, byte order, comparison kernels, CRC-32C, the CPU choice),
// format (the header, both versions' layout and acceptance, label types,
// key rows and stretches), then encode and decode, which know nothing of
// each other.
#pragma once

#include "common/crc32c.h"
#include "decode/label_overlap.h"
#include "decode/label_statistics.h"
#include "decode/relabelled_stream.h"
#include "decode/row_runs.h"
#include "decode/row_window.h"
#include "decode/pixel_limit.h"
#include "decode/row_band.h"
#include "decode/stream_faults.h"
#include "decode/whole_raster.h"
#include "encode/mask_encoding.h"
#include "format/header.h"
#include "format/key_rows.h"
#include "format/label_type.h"
#include "format/stream_layout.h"
