#version 330 core
// The half-size chroma plane: the same viewport-covering triangle as
// Scene.vert. Each chroma sample stands for two picture columns and two rows;
// its centre lies on the border between them. The second coordinate sits one
// picture column (width_i = 1 / picture width) to the left, on the border with
// the column before, so that the fragment stage can filter across three
// columns around the left one of the pair, where the encoders' default chroma
// siting puts the sample.
uniform float width_i;
out vec2 tex_centre;
out vec2 tex_left;

void main() {
  vec2 tex = vec2(float((gl_VertexID & 1) << 1), float(gl_VertexID & 2));
  tex_centre = tex;
  tex_left = tex - vec2(width_i, 0.0);
  gl_Position = vec4(tex * 2.0 - 1.0, 0.0, 1.0);
}
