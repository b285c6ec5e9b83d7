/*
 * Picks a histogram decoder by exact class name; the variant without flow bins runs the same
 * dispatch and then drops the extra fields.
 */
#include "root/objects.hpp"

#include "root/objects/th1.hpp"

namespace tl_root::objects {

error::Result<HistogramWithFlows> read_histogram_with_flows(std::span<const std::uint8_t> payload,
                                                            std::string_view class_name) {
  if (class_name == "TH1D") return th1::read_th1d_with_flows(payload);
  if (class_name == "TH1F") return th1::read_th1f_with_flows(payload);
  return error::fail(RootError::unsupported_class(std::string(class_name)));
}

error::Result<Histogram> read_histogram(std::span<const std::uint8_t> payload, std::string_view class_name) {
  TL_ROOT_ASSIGN(HistogramWithFlows h, read_histogram_with_flows(payload, class_name));
  // Slices to the base type: bins move over, while underflow, overflow and their sumw2 are left
  // behind.
  return Histogram(std::move(h));
}

}  // namespace tl_root::objects
