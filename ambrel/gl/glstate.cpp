/*
 * Sets up fixed-function OpenGL for a 3D view and draws its focus frame, straight through GL calls
 * on whatever context is current. init_gl_state and setup_lights leave lasting state in that
 * context, while draw_focus saves and restores what it changes. clear_view sets the clear colour
 * itself, so a new background needs no second init_gl_state.
 */
#include "ambrel/gl/glstate.hpp"

#include <GL/gl.h>

#include <utility>

namespace ambrel::gl {

void init_gl_state(const Color& background) {
  glClearColor(background[0], background[1], background[2], background[3]);
  glClearDepth(1.0);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glEnable(GL_COLOR_MATERIAL);
  glEnable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void setup_lights() {
  static const GLfloat ambient[4] = {0, 0, 0, 1}, specular[4] = {0.6f, 0.6f, 0.6f, 1},
                       diffuse[4] = {0.8f, 0.8f, 0.8f, 1};
  static const GLfloat pos1[4] = {1, 2, 3, 0}, pos2[4] = {-1, -1, 3, 0};
  glEnable(GL_LIGHTING);
  glDisable(GL_LIGHT0);
  // The fourth position component is 0, which makes each light a direction instead of a point.
  for (auto [light, pos] : {std::pair{GL_LIGHT1, pos1}, std::pair{GL_LIGHT2, pos2}}) {
    glLightfv(light, GL_AMBIENT, ambient);
    glLightfv(light, GL_SPECULAR, specular);
    glLightfv(light, GL_DIFFUSE, diffuse);
    glLightfv(light, GL_POSITION, pos);
    glEnable(light);
  }
  glEnable(GL_NORMALIZE);
  glShadeModel(GL_SMOOTH);
}

void clear_view(const Color& background) {
  glClearColor(background[0], background[1], background[2], background[3]);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void draw_focus(int width, int height) {
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, width, 0, height, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  // Saves the enables, line stipple and current colour changed below, so the frame leaves no trace
  // in the next scene.
  glPushAttrib(GL_ENABLE_BIT | GL_LINE_BIT | GL_CURRENT_BIT);
  glDisable(GL_LIGHTING);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_LINE_STIPPLE);
  glLineStipple(1, 0xF0F0);
  glColor4f(0, 0, 0, 0.4f);
  glBegin(GL_LINE_LOOP);
  glVertex2f(1, 0);
  glVertex2f(float(width), 0);
  glVertex2f(float(width), float(height - 1));
  glVertex2f(1, float(height - 1));
  glEnd();
  glPopAttrib();
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
}

unsigned gl_error() {
  GLenum first = glGetError();
  // The cap of 16 ends the loop even if glGetError keeps reporting errors, as it can without a
  // current context.
  if (first != GL_NO_ERROR)
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
  return first;
}

}  // namespace ambrel::gl
