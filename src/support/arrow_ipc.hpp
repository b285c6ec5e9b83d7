// Arrow IPC streams: a reader of the streaming format (schema, record batches, end marker)
// that decodes in place, and a writer of one schema and its record batches.
//
// Reader scope: the stream format only (the file format with its magic is refused), legacy
// framing without the continuation word accepted, dictionary batches skipped, compressed
// bodies refused naming the codec. Every offset, length and count is checked against the
// bytes at hand; violations are `Ipc` errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/columnar.hpp"

namespace tl_support::arrow_ipc {

using columnar::ArrayData;
using columnar::CResult;
using columnar::RecordBatch;
using columnar::Schema;

// Every record batch of the stream, in order. The batches point into `bytes`, which must
// outlive them.
CResult<std::vector<RecordBatch>> read_stream(std::span<const std::uint8_t> bytes);

// A schema from an encapsulated schema message (the `ARROW:schema` form: optional
// continuation word and length, then the Message flatbuffer), or from the bare flatbuffer.
CResult<Schema> read_schema_message(std::span<const std::uint8_t> bytes);

// ---- writer ----------------------------------------------------------------------------

// Columns of an owned batch; each helper keeps its buffers in `owners`.
ArrayData utf8_array(const std::vector<std::string>& values, std::vector<std::shared_ptr<const void>>& owners);
ArrayData f64_array(std::vector<double> values, std::vector<std::shared_ptr<const void>>& owners);
ArrayData u32_array(std::vector<std::uint32_t> values, std::vector<std::shared_ptr<const void>>& owners);
ArrayData list_f64_array(const std::vector<std::vector<double>>& rows,
                         std::vector<std::shared_ptr<const void>>& owners);

// A complete stream: schema message, one message per batch, end-of-stream marker. Metadata
// version V5, little endian, no compression, body buffers padded to 64 bytes. Supported
// column types: Utf8, Int (32-bit unsigned), Float64 and List of Float64, with or without
// validity bitmaps; any other type is an `Ipc` error.
CResult<std::vector<std::uint8_t>> write_stream(const Schema& schema, std::span<const RecordBatch> batches);

}  // namespace tl_support::arrow_ipc
