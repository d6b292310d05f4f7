#version 330 core
// Luma of each picture pixel: the colour space's row of the matrix, then its
// range (scale, offset). The whole block is declared so that the host finds
// every member in this program.
uniform sampler2D image;
layout(std140) uniform ColorMatrix {
  vec4 color_vec_y;
  vec4 color_vec_u;
  vec4 color_vec_v;
  vec2 range_y;
  vec2 range_uv;
};
in vec2 tex;
layout(location = 0) out float luma;

void main() {
  vec3 rgb = texture(image, tex).rgb;
  luma = (dot(color_vec_y.xyz, rgb) + color_vec_y.w) * range_y.x + range_y.y;
}
