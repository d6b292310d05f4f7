/*
 * Builds the GL objects of the conversion once and reuses them for each frame. make_for_format
 * gives the input texture its storage and hands it to make, which compiles, links and fills the
 * uniform buffer, and returns nothing as soon as a stage fails, so a converter that exists is
 * complete. Per frame, load_ram or load_vram leaves the texture to read in sampled_texture_, and
 * convert draws from it once per plane. These steps share the context's bound texture,
 * framebuffer, program and blend state, so the order of calls inside them matters.
 */
#include "src/platform/linux/graphics/color_converter.h"

#include "src/core/file_utils.h"
#include "src/core/logging.h"
#include "src/core/paths.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>

namespace egl {

namespace {

// Created on first use and kept for the whole process. An empty string means that no override is
// set.
std::string &shader_dir_override() {
  static std::string dir;
  return dir;
}

// The five colour members in the order of video::color_t and of the block.
std::vector<std::span<const std::byte>> color_members(const video::color_t &color) {
  // The spans point into `color` and copy nothing, so the color_t has to outlive them. Their order
  // has to match color_member_names, because offsets are paired with members by index alone.
  return {std::as_bytes(std::span(color.color_vec_y)), std::as_bytes(std::span(color.color_vec_u)),
          std::as_bytes(std::span(color.color_vec_v)), std::as_bytes(std::span(color.range_y)),
          std::as_bytes(std::span(color.range_uv))};
}
constexpr const char *color_member_names[] = {"color_vec_y", "color_vec_u", "color_vec_v", "range_y", "range_uv"};
constexpr const char *color_block = "ColorMatrix";

// An info log of a shader or program, every character it gives but the NUL.
template <class GetIv, class GetLog>
std::string info_log(GLuint name, GetIv get_iv, GetLog get_log) {
  // GL counts the closing NUL in the length but not in `written`. A log of "bad" gives length 4
  // and written 3, so the resize at the end drops the NUL. With length 0 nothing is fetched and
  // the result is empty.
  GLint length = 0;
  get_iv(name, GL_INFO_LOG_LENGTH, &length);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  GLsizei written = 0;
  if (!text.empty()) {
    get_log(name, length, &written, text.data());
  }
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// No vertex data is passed here, so the vertex shader has to place the three vertices itself. The
// viewport set before the call decides where the picture lands.
void draw_triangle() {
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
}

// The draw buffer is stored in the framebuffer that is bound at the time, so the target has to be
// bound before this call.
void set_draw_buffer(GLenum attachment) {
  gl.glDrawBuffers(1, &attachment);
}

// Returns 0 for a depth without a matching format, which the caller takes as a refusal. The 10-bit
// format keeps two bits for alpha, the others give alpha the same depth as the colours.
int input_format_for_depth(int depth) {
  switch (depth) {
    case 8: return GL_RGBA8;
    case 10: return GL_RGB10_A2;
    case 12: return GL_RGBA12;
    case 16: return GL_RGBA16;
    default: return 0;
  }
}

} // namespace

// File names are appended directly to the result, which is why both paths have to end in a slash.
std::string shader_dir() {
  const auto &dir = shader_dir_override();
  return dir.empty() ? paths::data_dir() + "/shaders/opengl/" : dir;
}

// An empty string brings the data directory back.
void set_shader_dir_for_test(std::string dir) {
  shader_dir_override() = std::move(dir);
}

// --- shaders and programs ---------------------------------------------------

gl_shader_t &gl_shader_t::operator=(gl_shader_t &&other) noexcept {
  // Without this test a move onto itself would delete the shader and then keep its dead name.
  if (this != &other) {
    if (name_) {
      gl.glDeleteShader(name_);
    }
    name_ = std::exchange(other.name_, 0);
  }
  return *this;
}

gl_shader_t::~gl_shader_t() {
  if (name_) {
    gl.glDeleteShader(name_);
  }
}

util::expected_t<gl_shader_t> gl_shader_t::compile(std::string_view source, GLenum type) {
  // The wrapper owns the name from here on, so the failure path below deletes the shader too.
  gl_shader_t shader{gl.glCreateShader(type)};
  const GLchar *text = source.data();
  // Passing the length means the source needs no closing NUL, which a string_view doesn't promise.
  const GLint length = static_cast<GLint>(source.size());
  gl.glShaderSource(shader.name_, 1, &text, &length);
  gl.glCompileShader(shader.name_);
  GLint status = GL_FALSE;
  gl.glGetShaderiv(shader.name_, GL_COMPILE_STATUS, &status);
  if (!status) {
    return util::expected_t<gl_shader_t>::failure(info_log(shader.name_, gl.glGetShaderiv, gl.glGetShaderInfoLog));
  }
  return shader;
}

gl_program_t &gl_program_t::operator=(gl_program_t &&other) noexcept {
  if (this != &other) {
    if (name_) {
      gl.glDeleteProgram(name_);
    }
    name_ = std::exchange(other.name_, 0);
  }
  return *this;
}

gl_program_t::~gl_program_t() {
  if (name_) {
    gl.glDeleteProgram(name_);
  }
}

util::expected_t<gl_program_t> gl_program_t::link(const gl_shader_t &vertex, const gl_shader_t &fragment) {
  gl_program_t program{gl.glCreateProgram()};
  gl.glAttachShader(program.name_, vertex.name());
  gl.glAttachShader(program.name_, fragment.name());
  gl.glLinkProgram(program.name_);
  GLint status = GL_FALSE;
  gl.glGetProgramiv(program.name_, GL_LINK_STATUS, &status);
  // Detaching happens whether or not the link worked. A shader that is still attached is only
  // marked for deletion when its owner deletes it, and would live as long as the program. The
  // linked program doesn't need it any more.
  gl.glDetachShader(program.name_, vertex.name());
  gl.glDetachShader(program.name_, fragment.name());
  if (!status) {
    return util::expected_t<gl_program_t>::failure(info_log(program.name_, gl.glGetProgramiv, gl.glGetProgramInfoLog));
  }
  return program;
}

// --- the uniform buffer -----------------------------------------------------

gl_uniform_buffer_t::gl_uniform_buffer_t(gl_uniform_buffer_t &&other) noexcept
    : block_(other.block_), size_(other.size_), offsets_(std::move(other.offsets_)),
      buffer_(std::exchange(other.buffer_, 0)) {}

gl_uniform_buffer_t &gl_uniform_buffer_t::operator=(gl_uniform_buffer_t &&other) noexcept {
  if (this != &other) {
    if (buffer_) {
      gl.glDeleteBuffers(1, &buffer_);
    }
    // The block name is a borrowed pointer and is simply copied. The source keeps its name and
    // size but gets buffer 0, so its destructor deletes nothing.
    block_ = other.block_;
    size_ = other.size_;
    offsets_ = std::move(other.offsets_);
    buffer_ = std::exchange(other.buffer_, 0);
  }
  return *this;
}

gl_uniform_buffer_t::~gl_uniform_buffer_t() {
  if (buffer_) {
    gl.glDeleteBuffers(1, &buffer_);
  }
}

std::optional<gl_uniform_buffer_t> gl_uniform_buffer_t::make(GLuint program, const char *block,
                                                             const std::vector<member_t> &members) {
  const GLuint index = gl.glGetUniformBlockIndex(program, block);
  if (index == GL_INVALID_INDEX) {
    BOOST_LOG(logging::error) << "Couldn't find index of [" << block << "]";
    return std::nullopt;
  }
  // The size is the one GL reports for the block, padding included, so the buffer covers the whole
  // block even where the members leave gaps.
  GLint size = 0;
  gl.glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_DATA_SIZE, &size);

  std::vector<const GLchar *> names;
  for (const auto &member : members) {
    names.push_back(member.first);
  }
  // Filled with the invalid index beforehand, so a name that the query leaves untouched also
  // counts as missing.
  std::vector<GLuint> indices(members.size(), GL_INVALID_INDEX);
  gl.glGetUniformIndices(program, static_cast<GLsizei>(names.size()), names.data(), indices.data());
  // The loop runs to its end before giving up, so one run logs all the missing members together.
  bool missing = false;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] == GL_INVALID_INDEX) {
      BOOST_LOG(logging::error) << "Couldn't find [" << block << "." << names[i] << "]";
      missing = true;
    }
  }
  if (missing) {
    return std::nullopt;
  }
  // Three vec4 followed by two vec2 in std140 layout, for example, give the offsets 0, 16, 32, 48
  // and 56 in a block of 64 bytes.
  std::vector<GLint> offsets(members.size(), 0);
  gl.glGetActiveUniformsiv(program, static_cast<GLsizei>(indices.size()), indices.data(), GL_UNIFORM_OFFSET,
                           offsets.data());
  GLuint buffer = 0;
  gl.glGenBuffers(1, &buffer);
  // From here `result` owns the buffer and the offsets, and the local vector has been moved from.
  // The image below therefore has to be built through `result`.
  gl_uniform_buffer_t result{block, size, std::move(offsets), buffer};
  std::vector<std::span<const std::byte>> data;
  for (const auto &member : members) {
    data.push_back(member.second);
  }
  const auto bytes = result.image(data);
  gl.glBindBuffer(GL_UNIFORM_BUFFER, buffer);
  // This allocates the storage at full size. update later overwrites it in place and relies on
  // that size staying the same.
  gl.glBufferData(GL_UNIFORM_BUFFER, size, bytes.data(), GL_DYNAMIC_DRAW);
  return result;
}

// Builds the whole block in memory, with zeros wherever no member lies. Members beyond the known
// offsets are ignored, and a size of zero or less gives an empty image.
std::vector<std::byte> gl_uniform_buffer_t::image(const std::vector<std::span<const std::byte>> &members) const {
  std::vector<std::byte> bytes(static_cast<std::size_t>(size_ > 0 ? size_ : 0));
  for (std::size_t i = 0; i < members.size() && i < offsets_.size(); ++i) {
    // A negative offset turns into a huge number here, but the sign test below comes first and
    // keeps it from being used.
    const auto offset = static_cast<std::size_t>(offsets_[i]);
    // A program's offsets lie inside its own block; a member that would not
    // fit is left out rather than written past the image.
    if (offsets_[i] >= 0 && offset + members[i].size() <= bytes.size()) {
      std::memcpy(bytes.data() + offset, members[i].data(), members[i].size());
    }
  }
  return bytes;
}

// Replaces the whole block, padding included, so a member left out of the list would become zero
// instead of keeping its old value.
void gl_uniform_buffer_t::update(const std::vector<std::span<const std::byte>> &members) {
  const auto bytes = image(members);
  gl.glBindBuffer(GL_UNIFORM_BUFFER, buffer_);
  gl.glBufferSubData(GL_UNIFORM_BUFFER, 0, size_, bytes.data());
}

// A block reads from binding point 0 unless the program is told otherwise, and a program's only
// block has index 0, so the two agree. A second block in one of the shaders would break this
// match. The program stays in use after the call.
void gl_uniform_buffer_t::bind(GLuint program) const {
  gl.glUseProgram(program);
  // The block's own index serves as its binding point: the programs declare
  // this block as their only one.
  gl.glBindBufferBase(GL_UNIFORM_BUFFER, gl.glGetUniformBlockIndex(program, block_), buffer_);
}

// --- the converter ----------------------------------------------------------

std::optional<color_converter_t> color_converter_t::make_for_format(int in_width, int in_height, int out_width,
                                                                    int out_height, int pix_fmt) {
  // An unknown format has no descriptor and is treated as depth 0, which the table refuses. The
  // first component stands for all: 8 bits for NV12, 10 for P010.
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pix_fmt));
  const int format = input_format_for_depth(desc ? desc->comp[0].depth : 0);
  if (!format) {
    BOOST_LOG(logging::error) << "Unsupported pixel format for EGL frame: " << pix_fmt;
    return std::nullopt;
  }
  // Only texture 0 gets storage here. Texture 1 gets its storage from the first cursor upload.
  auto textures = gl_textures_t::make(2);
  gl.glBindTexture(GL_TEXTURE_2D, textures[0]);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, format, in_width, in_height);
  return make(in_width, in_height, out_width, out_height, std::move(textures));
}

std::optional<color_converter_t> color_converter_t::make(int in_width, int in_height, int out_width, int out_height,
                                                         gl_textures_t &&textures) {
  color_converter_t cc;
  // The smaller ratio wins, so the picture fits in both directions. For 2560x1080 into 1920x1080
  // the ratios are 0.75 and 1, which gives a picture of 1920x810 at (0, 135).
  const float scale = std::min(static_cast<float>(out_width) / static_cast<float>(in_width),
                               static_cast<float>(out_height) / static_cast<float>(in_height));
  const float scaled_width = static_cast<float>(in_width) * scale;
  const float scaled_height = static_cast<float>(in_height) * scale;
  cc.picture_width_ = static_cast<int>(scaled_width);
  cc.picture_height_ = static_cast<int>(scaled_height);
  cc.picture_x_ = static_cast<int>((static_cast<float>(out_width) - scaled_width) * 0.5f);
  cc.picture_y_ = static_cast<int>((static_cast<float>(out_height) - scaled_height) * 0.5f);
  cc.input_width_ = in_width;
  cc.input_height_ = in_height;
  // Taken from the scaled width after truncation, not from the input width. It is one column of
  // the scaled picture in texture coordinates that run from 0 to 1.
  const float width_i = 1.0f / static_cast<float>(cc.picture_width_);

  // Every shader is compiled (and every failure logged) before giving up.
  struct source_t {
    const char *file;
    GLenum type;
  };
  // The order is tied to the indices 0 to 4 used below. Failed shaders are not added to the
  // vector, so those indices hold only because make returns when one is missing.
  constexpr source_t sources[] = {
    {"ConvertUV.frag", GL_FRAGMENT_SHADER}, {"ConvertUV.vert", GL_VERTEX_SHADER}, {"ConvertY.frag", GL_FRAGMENT_SHADER},
    {"Scene.vert", GL_VERTEX_SHADER},       {"Scene.frag", GL_FRAGMENT_SHADER},
  };
  std::vector<gl_shader_t> shaders;
  bool compiled = true;
  for (const auto &source : sources) {
    const std::string path = shader_dir() + source.file;
    auto shader = gl_shader_t::compile(files::read_text(path.c_str()), source.type);
    check_gl_errors("egl::color_converter_t::make (compile)");
    if (!shader) {
      BOOST_LOG(logging::error) << path << ": " << shader.error();
      compiled = false;
      continue;
    }
    shaders.push_back(std::move(*shader));
  }
  if (!compiled) {
    return std::nullopt;
  }
  const auto &uv_frag = shaders[0];
  const auto &uv_vert = shaders[1];
  const auto &y_frag = shaders[2];
  const auto &scene_vert = shaders[3];
  const auto &scene_frag = shaders[4];

  // convert picks its program by plane number, so the Y and UV slots have to stay 0 and 1.
  // Scene.vert is linked into two programs, which works because link leaves the shaders intact.
  // The first link error ends make.
  const std::pair<program_e, std::pair<const gl_shader_t *, const gl_shader_t *>> links[] = {
    {cursor_program, {&scene_vert, &scene_frag}},
    {uv_program, {&uv_vert, &uv_frag}},
    {y_program, {&scene_vert, &y_frag}},
  };
  for (const auto &[slot, pair] : links) {
    auto program = gl_program_t::link(*pair.first, *pair.second);
    if (!program) {
      BOOST_LOG(logging::error) << "GL linker: " << program.error();
      return std::nullopt;
    }
    cc.programs_[slot] = std::move(*program);
  }

  // GL also returns -1 for a uniform that is declared but has no effect on the result, so the
  // shader has to really use width_i.
  const GLint width_i_location = gl.glGetUniformLocation(cc.programs_[uv_program].name(), "width_i");
  if (width_i_location < 0) {
    BOOST_LOG(logging::error) << "Couldn't find uniform [width_i]";
    return std::nullopt;
  }
  // glUniform1fv writes to the program in use, so this has to come first. The program keeps the
  // value, and later frames don't set it again.
  gl.glUseProgram(cc.programs_[uv_program].name());
  gl.glUniform1fv(width_i_location, 1, &width_i);

  const auto initial = color_members(*video::color_vectors_from_colorspace(video::colorspace_e::rec601, false));
  std::vector<gl_uniform_buffer_t::member_t> members;
  for (std::size_t i = 0; i < initial.size(); ++i) {
    members.emplace_back(color_member_names[i], initial[i]);
  }
  // Offsets are looked up in the Y program only, yet the same buffer also feeds the UV program.
  // Both shaders therefore have to declare the block with the same layout.
  cc.matrix_buffer_ = gl_uniform_buffer_t::make(cc.programs_[y_program].name(), color_block, members);
  if (!cc.matrix_buffer_) {
    return std::nullopt;
  }

  // Moved only after the last early return, so on a failure the textures still belong to the
  // caller's object. The framebuffer below needs them in their final place.
  cc.textures_ = std::move(textures);
  cc.input_framebuffer_ = gl_framebuffers_t::make(1);
  cc.input_framebuffer_.bind(std::span<const GLuint>(cc.textures_.begin(), 1));

  cc.matrix_buffer_->bind(cc.programs_[y_program].name());
  cc.matrix_buffer_->bind(cc.programs_[uv_program].name());

  // Set once for the context. load_vram only switches blending on and off and counts on these
  // factors still being in force.
  gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  check_gl_errors("egl::color_converter_t::make");
  return cc;
}

// The optional is read without a test because make returns no converter without a buffer. The new
// matrix applies from the next convert on.
void color_converter_t::apply_colorspace(const video::colorspace_t &colorspace) {
  matrix_buffer_->update(color_members(*video::color_vectors_from_colorspace(colorspace)));
  matrix_buffer_->bind(programs_[y_program].name());
  matrix_buffer_->bind(programs_[uv_program].name());
}

// GL converts the bytes to the depth of the storage, so 255 becomes 1023 in a 10-bit texture. The
// picture must not be larger than the input texture. No cursor is blended on this path.
void color_converter_t::load_ram(const platf::img_t &img) {
  sampled_texture_ = textures_[0];
  gl.glBindTexture(GL_TEXTURE_2D, sampled_texture_);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, img.width, img.height, GL_BGRA, GL_UNSIGNED_BYTE, img.data);
}

void color_converter_t::load_vram(const img_descriptor_t &img, int offset_x, int offset_y, GLuint texture) {
  const bool direct = offset_x == 0 && offset_y == 0 && img.surface.width == input_width_ &&
                      img.surface.height == input_height_;
  if (direct) {
    // Without a cursor this is all the work: convert will read the caller's texture itself, which
    // has to stay valid and unchanged until then.
    sampled_texture_ = texture;
    if (!img.data) {
      return;
    }
    // The cursor is drawn into a copy, never into the captured picture.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, input_framebuffer_[0]);
    gl.glUseProgram(programs_[cursor_program].name());
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    set_draw_buffer(GL_COLOR_ATTACHMENT0);
    gl.glViewport(0, 0, input_width_, input_height_);
    draw_triangle();
    // Switched only after the draw, so convert reads the copy that is about to get the cursor.
    sampled_texture_ = textures_[0];
  } else {
    // Wraps the source in a short-lived framebuffer, because glCopyTexSubImage2D reads from the
    // bound read framebuffer and not from a texture.
    auto framebuffer = gl_framebuffers_t::make(1);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer[0]);
    gl.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0);
    sampled_texture_ = textures_[0];
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.glBindTexture(GL_TEXTURE_2D, textures_[0]);
    gl.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, offset_x, offset_y, input_width_, input_height_);
    framebuffer = {};  // deleting it unbinds it
    if (!img.data) {
      return;
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, input_framebuffer_[0]);
    gl.glUseProgram(programs_[cursor_program].name());
  }

  // Both branches arrive here with the input framebuffer bound and the cursor program in use, so
  // only the texture has to change.
  gl.glBindTexture(GL_TEXTURE_2D, textures_[1]);
  // The stored serial starts with all bits set, so a first cursor with any other serial is
  // uploaded. glTexImage2D defines the storage anew, which lets the cursor image change its size.
  if (img.serial != cursor_serial_) {
    cursor_serial_ = img.serial;
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, img.image_width, img.image_height, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                    img.data);
  }
  gl.glEnable(GL_BLEND);
  set_draw_buffer(GL_COLOR_ATTACHMENT0);
  // The viewport both places and scales the cursor: an image of 4x2 pixels with a width of 16 and
  // a height of 8 is stretched fourfold.
  gl.glViewport(img.x, img.y, img.width, img.height);
  draw_triangle();
  // Left on, blending would mix the planes drawn by convert with the old contents of the target.
  gl.glDisable(GL_BLEND);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

int color_converter_t::convert(const gl_framebuffers_t &target) {
  // The scissor box also limits glClearBufferfv, so it is switched off for the clears and then
  // restored. The draws further down run with the caller's setting.
  const bool scissor = gl.glIsEnabled(GL_SCISSOR_TEST);
  if (scissor) {
    gl.glDisable(GL_SCISSOR_TEST);
  }
  const GLfloat y_black[] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Chroma of 0.5 is neutral, so together with luma 0 the bars are black.
  const GLfloat uv_black[] = {0.5f, 0.5f, 0.5f, 0.5f};
  gl.glBindFramebuffer(GL_FRAMEBUFFER, target[0]);
  set_draw_buffer(GL_COLOR_ATTACHMENT0);
  gl.glClearBufferfv(GL_COLOR, 0, y_black);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, target[1]);
  set_draw_buffer(GL_COLOR_ATTACHMENT1);
  // The 0 is the position in the list given to glDrawBuffers, not the attachment number. The list
  // has one entry, so it is 0 here as well, although the plane sits at attachment 1.
  gl.glClearBufferfv(GL_COLOR, 0, uv_black);
  if (scissor) {
    gl.glEnable(GL_SCISSOR_TEST);
  }

  gl.glBindTexture(GL_TEXTURE_2D, sampled_texture_);
  for (int plane = 0; plane < 2; ++plane) {
    const int d = plane + 1;  // the UV plane has half the size
    gl.glBindFramebuffer(GL_FRAMEBUFFER, target[plane]);
    set_draw_buffer(GL_COLOR_ATTACHMENT0 + plane);
    gl.glUseProgram(programs_[plane].name());
    // Integer division drops halves: a picture of 1920x810 at (0, 135) gets its chroma at (0, 67)
    // with 960x405.
    gl.glViewport(picture_x_ / d, picture_y_ / d, picture_width_ / d, picture_height_ / d);
    draw_triangle();
  }
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  // Sends the queued commands off without waiting for them, so the planes may still be in the
  // making when this returns.
  gl.glFlush();
  return 0;
}

} // namespace egl
