#version 330 core
// One triangle over the whole viewport, made from the vertex index alone:
// (-1,-1), (3,-1), (-1,3). The texture coordinate runs from 0 to 1 across the
// viewport, so the whole texture lands on it; texture row 0 meets viewport
// row 0 (nothing is flipped).
out vec2 tex;

void main() {
  tex = vec2(float((gl_VertexID & 1) << 1), float(gl_VertexID & 2));
  gl_Position = vec4(tex * 2.0 - 1.0, 0.0, 1.0);
}
