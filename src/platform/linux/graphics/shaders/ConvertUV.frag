#version 330 core
// Chroma of each 2x2 block of picture pixels. Linear filtering on the two
// borders averages columns (c-1, c) and (c, c+1) over both rows; their mean is
// a [1 2 1] / 4 filter centred on column c, the left column of the block.
// Then the colour space's U and V rows of the matrix and the chroma range.
uniform sampler2D image;
layout(std140) uniform ColorMatrix {
  vec4 color_vec_y;
  vec4 color_vec_u;
  vec4 color_vec_v;
  vec2 range_y;
  vec2 range_uv;
};
in vec2 tex_centre;
in vec2 tex_left;
layout(location = 0) out vec2 chroma;

void main() {
  vec3 rgb = 0.5 * (texture(image, tex_centre).rgb + texture(image, tex_left).rgb);
  chroma = vec2(dot(color_vec_u.xyz, rgb) + color_vec_u.w, dot(color_vec_v.xyz, rgb) + color_vec_v.w) * range_uv.x +
           range_uv.y;
}
