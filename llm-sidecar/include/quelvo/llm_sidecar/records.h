#pragma once
// The sidecar speaks the shared inference records under its own names.

#include "quelvo/llm_bridge/records.h"

namespace quelvo::llm_sidecar {

using llm_bridge::DeltaFrame;
using llm_bridge::DeviceInfo;
using llm_bridge::EmbedRequest;
using llm_bridge::EmbedResult;
using llm_bridge::Envelope;
using llm_bridge::ErrorFrame;
using llm_bridge::Frame;
using llm_bridge::GenerateRequest;
using llm_bridge::GenerateResult;
using llm_bridge::Op;
using llm_bridge::RerankRequest;
using llm_bridge::RerankResult;
using llm_bridge::RerankScore;
using llm_bridge::ResultFrame;
using llm_bridge::SidecarStatus;
namespace op = llm_bridge::op;

}  // namespace quelvo::llm_sidecar
