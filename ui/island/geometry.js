// The island's drawn shape inside its 720 x 520 window: target sizes by mode, view and screen side,
// the springs and the 340 ms curve that animate it, its corners and its place, and the rectangle
// and collapse reports that let the native side make the rest of the window click-through.

import { AnimatedValue, clamp } from '../engine.js';

export const WINDOW = Object.freeze({ width: 720, height: 520 });
export const HIDDEN = Object.freeze({ width: 184, height: 0 });
export const COMPACT = Object.freeze({ width: 288, height: 32 });
export const EXPANDED_WIDTH = 640;
export const RADIUS_EXPANDED = 22;
export const RADIUS_OTHER = 14;
export const SIDE_MARGIN = 12;
export const EDGE_BAR = Object.freeze({ width: 48, height: 150 });
export const UPRIGHT_WIDTH = 320;
export const UPRIGHT_QUESTION_WIDTH = 440;
export const DRAG_BAND = 44;
export const POINTER_TOLERANCE = 14;
export const DRAG_THRESHOLD = 3;
export const WORK_CARD_EXTRA = 158;
// The overview while a file diff is open: room for about fifteen lines of it.
export const DIFF_OVERVIEW_HEIGHT = 300;
export const WORK_ROW = 27;
export const COLLAPSE_REPORT_DELAY = 420;
export const SHRINK_MS = 340;

export const VIEW_HEIGHTS = Object.freeze({
  overview: 160,
  empty: 160,
  approval: 160,
  question: 160,
  error: 160,
  finished: 160,
  confused: 160,
  upload: 176,
  uploading: 176,
  choose: 176,
  prompt: 240,
  note: 160,
  settings: 160,
  greeting: 150,
  recap: 184,
  wardrobe: 160,
  update: 160,
  whatsNew: 246, // room for lines that wrap in the longer languages
  accounts: 480,
});

export const UPRIGHT_HEIGHTS = Object.freeze({
  overview: 246,
  empty: 196,
  approval: 192,
  question: 176,
  error: 204,
  finished: 180,
});

export const MODE_ORDER = Object.freeze({ hidden: 0, compact: 1, expanded: 2 });

const EDGE_SIDES = new Set(['edge-left', 'edge-right', 'free']);
export const isEdgeSide = (side) => EDGE_SIDES.has(side);

export const chatHeight = (messages) => Math.min(300, 240 + 40 * Math.max(0, messages | 0));

/**
 * The size the island grows towards.
 * input: {mode, view, side, chatMessages, question: {width?, height?} | null (a question card's own
 * rule), approvalHeight (null: the permission card's own height), workRows (null without the work
 * card), diffOpen (the overview shows a file diff), accountsHeight, recapHeight, screenHeight}
 */
export function targetSize(input) {
  const { mode, view, side } = input;
  const edge = isEdgeSide(side);
  let width;
  let height;
  if (mode === 'hidden') ({ width, height } = HIDDEN);
  else if (mode === 'compact') ({ width, height } = COMPACT);
  else {
    width = EXPANDED_WIDTH;
    height = view === 'prompt' ? chatHeight(input.chatMessages) : (VIEW_HEIGHTS[view] ?? 160);
  }
  const radius = mode === 'expanded' ? RADIUS_EXPANDED : RADIUS_OTHER;
  if (mode !== 'expanded') {
    if (edge) return { width: mode === 'hidden' ? 0 : EDGE_BAR.width, height: EDGE_BAR.height, radius, upright: false };
    return { width, height, radius, upright: false };
  }
  const question = view === 'question' ? input.question : null;
  const screenRoom = Math.max(200, (input.screenHeight ?? 1080) - 16);
  const upright = edge && view in UPRIGHT_HEIGHTS;
  if (upright) {
    width = question ? UPRIGHT_QUESTION_WIDTH : UPRIGHT_WIDTH;
    height = question?.height ?? UPRIGHT_HEIGHTS[view];
    if (view === 'overview' && input.workRows != null) {
      height += WORK_CARD_EXTRA - 86 + WORK_ROW * Math.max(0, input.workRows - 3);
    }
  } else {
    if (question) {
      width = question.width ?? width;
      height = question.height ?? height;
    }
    if (view === 'overview' && input.diffOpen) height = Math.max(height, Math.min(DIFF_OVERVIEW_HEIGHT, screenRoom));
    if (view === 'overview' && input.workRows != null) height += WORK_CARD_EXTRA;
    if (view === 'accounts') height = Math.min(input.accountsHeight ?? VIEW_HEIGHTS.accounts, WINDOW.height, screenRoom);
    // The recap grows with what its week holds (longer texts in some languages wrap), never shrinks below its size.
    if (view === 'recap' && input.recapHeight > height) height = Math.min(input.recapHeight, WINDOW.height, screenRoom);
  }
  // A long command makes the permission card taller, never shorter than its own height.
  if (view === 'approval' && input.approvalHeight > height) height = Math.min(input.approvalHeight, WINDOW.height, screenRoom);
  if (question) height = Math.min(height, screenRoom);
  return { width, height, radius, upright };
}

/** Squareness of the corners [top-left, top-right, bottom-right, bottom-left]; 1 is square. */
export function cornerSquareness(side) {
  if (side === 'edge-left') return [1, 0, 0, 1];
  if (side === 'edge-right') return [0, 1, 1, 0];
  if (side === 'free') return [0, 0, 0, 0];
  return [1, 1, 0, 0];
}

/**
 * Where the drawn island of width w and height h sits in the window.
 * place: {side, landingSide, offset: {x, y}, dragging, dragAnchorX, dragTop}
 */
export function islandPosition(w, h, place) {
  if (place.dragging && !place.landingSide) {
    return {
      x: clamp(place.dragAnchorX - w / 2, 0, WINDOW.width - w),
      y: clamp(place.dragTop, 0, WINDOW.height - h),
    };
  }
  const side = place.landingSide || place.side;
  let x;
  switch (side) {
    case 'left':
      x = SIDE_MARGIN;
      break;
    case 'right':
      x = WINDOW.width - w - SIDE_MARGIN;
      break;
    case 'edge-left':
      x = 0;
      break;
    case 'edge-right':
      x = WINDOW.width - w;
      break;
    case 'free':
      x = clamp(place.offset.x - w / 2, 0, Math.max(0, WINDOW.width - w));
      break;
    default:
      x = (WINDOW.width - w) / 2;
  }
  const y = isEdgeSide(side) ? clamp(place.offset.y, 0, Math.max(0, WINDOW.height - h)) : 0;
  return { x, y };
}

const SIZE_SPRING = [0.5, 0.72];
const CORNER_SPRING = [0.3, 1];

/** The animated shape: size, radius and corners, stepped by the frame loop. */
export class IslandShape {
  constructor() {
    this.width = new AnimatedValue(HIDDEN.width);
    this.height = new AnimatedValue(HIDDEN.height);
    this.radius = new AnimatedValue(RADIUS_OTHER);
    this.corners = cornerSquareness('center').map((v) => new AnimatedValue(v));
  }

  get animating() {
    return this.width.animating || this.height.animating || this.radius.animating || this.corners.some((c) => c.animating);
  }

  animateTo(target, squareness, shrink) {
    for (const [value, to] of [
      [this.width, target.width],
      [this.height, target.height],
      [this.radius, target.radius],
    ]) {
      if (value.target === to && !value.animating) continue;
      if (shrink) value.curveTowards(to, SHRINK_MS);
      else value.springTo(to, ...SIZE_SPRING);
    }
    this.corners.forEach((corner, i) => {
      if (corner.target !== squareness[i] || corner.animating) corner.springTo(squareness[i], ...CORNER_SPRING);
    });
  }

  step(dt, now) {
    this.width.step(dt, now);
    this.height.step(dt, now);
    this.radius.step(dt, now);
    for (const corner of this.corners) corner.step(dt, now);
  }

  /** Corner radii in px: radius x (1 - squareness), each corner. */
  radii() {
    const r = Math.max(0, this.radius.value);
    return this.corners.map((c) => Math.max(0, r * (1 - clamp(c.value, 0, 1))));
  }
}

/** Remembers what the native side was told, so nothing is sent twice unchanged. */
export class GeometryReports {
  constructor(bridge) {
    this.bridge = bridge;
    this.pushedRect = { x: -1, y: -1, width: -1, height: -1 };
    this.collapsed = false;
    this.collapseTimer = null;
  }

  /**
   * While the shape moves, only steps of more than half a pixel are sent; once it rests, its exact
   * rectangle is, so the native side's cut never keeps a size from the middle of a movement.
   */
  rect(x, y, width, height, resting = false) {
    const p = this.pushedRect;
    const limit = resting ? 0 : 0.5;
    const moved =
      Math.abs(x - p.x) > limit || Math.abs(y - p.y) > limit || Math.abs(width - p.width) > limit || Math.abs(height - p.height) > limit;
    if (!moved) return;
    this.pushedRect = { x, y, width, height };
    this.bridge.setIslandRect(x, y, width, height);
  }

  mode(mode, stillHidden) {
    clearTimeout(this.collapseTimer);
    this.collapseTimer = null;
    if (mode === 'hidden') {
      this.collapseTimer = setTimeout(() => {
        this.collapseTimer = null;
        if (!stillHidden()) return;
        this.collapsed = true;
        this.bridge.setCollapsed(true);
      }, COLLAPSE_REPORT_DELAY);
      return;
    }
    if (this.collapsed) {
      this.collapsed = false;
      this.bridge.setCollapsed(false);
    }
  }
}
