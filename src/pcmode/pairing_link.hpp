#pragma once
// The pairing link a phone scans, and its QR code as the page draws it. Pure functions of
// their inputs, so that the link's exact bytes and the picture's geometry can be checked
// without a running receiver.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <qrcodegen.hpp>

#include "common/result.hpp"

namespace mirelo::pcmode {

// application/x-www-form-urlencoded, as the WHATWG URL serializer writes it: ASCII letters,
// digits and "*-._" stay, a space becomes "+", every other byte becomes "%XX" (uppercase).
std::string form_urlencode(std::string_view text);

// "mirelo-{pc_id}.local", the name the receiver answers to on the local network.
std::string receiver_host_name(std::string_view pc_id);

// What a phone needs to reach and recognise this PC.
struct PairingLinkInputs {
    std::string_view pc_id;
    std::string_view pc_name;
    std::span<const std::string> addresses;  // dotted IPv4, in the order phones should try them
    std::uint16_t port = 0;
    std::string_view fingerprint;  // 64 lowercase hex digits
    std::string_view secret;       // the offer's one-time secret
};

// "mirelo://pair?v=1&id=…&n=…&h=…&ip=…&p=…&pf=…&s=…", every key and value form-encoded; the
// addresses joined by "," (so "%2C"), "ip=" left empty when there are none.
std::string pairing_link(const PairingLinkInputs& inputs);

// Level M in the smallest version that holds the text, segment modes chosen by the encoder,
// and the level never raised: phones read M easily, and a higher level would only grow the
// code. A text too long for version 40 answers "二维码生成失败：{}" with the encoder's text.
Result<qrcodegen::QrCode> encode_qr(std::string_view text);

// Pixels per module: the smallest u with u × (size + 8) ≥ 240, so that a small code is
// still drawn large enough for a phone camera across the room, with whole-pixel modules.
int qr_module_pixels(int size);

// A standalone SVG document: white background, one black path of u × u squares, a quiet zone
// of 4 modules on every side, crisp edges so that scaling never blurs module borders.
std::string qr_svg(const qrcodegen::QrCode& code);

// encode_qr then qr_svg.
Result<std::string> qr_svg_for(std::string_view text);

}  // namespace mirelo::pcmode
