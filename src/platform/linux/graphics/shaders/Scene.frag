#version 330 core
// The texture as it is, alpha included: copies a picture, or draws the cursor
// with the blending the host switches on around it.
uniform sampler2D image;
in vec2 tex;
layout(location = 0) out vec4 color;

void main() {
  color = texture(image, tex);
}
