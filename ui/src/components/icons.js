// The launcher's own line icons, drawn on a 24 x 24 grid for a 1.7 stroke with round caps and joins.
// A shape is a path string, {circle: [cx, cy, r]} or {rect: [x, y, width, height, radius]}.

const round = (value) => Math.round(value * 100) / 100;

function polar(cx, cy, radius, angle) {
  return [round(cx + radius * Math.cos(angle)), round(cy + radius * Math.sin(angle))];
}

/** A cog outline: `teeth` flat-topped teeth between an inner and an outer radius. */
function cogOutline(teeth, inner, outer) {
  const step = (Math.PI * 2) / teeth;
  const points = [];
  for (let i = 0; i < teeth; i += 1) {
    const start = i * step - Math.PI / 2;
    points.push(polar(12, 12, inner, start + step * 0.1));
    points.push(polar(12, 12, outer, start + step * 0.25));
    points.push(polar(12, 12, outer, start + step * 0.5));
    points.push(polar(12, 12, inner, start + step * 0.65));
  }
  return `M${points.map(([x, y]) => `${x} ${y}`).join('L')}Z`;
}

/** Eight short rays between two radii around the centre. */
function rays(from, to) {
  const strokes = [];
  for (let i = 0; i < 8; i += 1) {
    const angle = (i * Math.PI) / 4;
    const [x1, y1] = polar(12, 12, from, angle);
    const [x2, y2] = polar(12, 12, to, angle);
    strokes.push(`M${x1} ${y1}L${x2} ${y2}`);
  }
  return strokes.join('');
}

export const iconShapes = Object.freeze({
  telegram: ['M21.2 3.8 2.8 11.1l6.3 2.3 2.4 6.8 3.5-4.3 5 3.6z', 'M9.1 13.4 21.2 3.8'],
  wrench: [
    'M15.2 3.6a5 5 0 0 0-4.7 6.8l-6.6 6.7a2.2 2.2 0 0 0 3.1 3.1l6.7-6.6a5 5 0 0 0 6.7-4.8l-3 3-3.1-.6-.6-3.1 3-3a5 5 0 0 0-1.5-.5z',
  ],
  home: ['M3.5 11.2 12 4.2l8.5 7', 'M5.8 9.4V20h12.4V9.4', 'M10 20v-5.2h4V20'],
  gear: [cogOutline(8, 7.1, 9.3), { circle: [12, 12, 2.9] }],
  arrow: ['M4.5 12h14.5', 'M13.2 6.2 19 12l-5.8 5.8'],
  chevron: ['M9.5 5.5 16 12l-6.5 6.5'],
  down: ['M5.5 9.5 12 16l6.5-6.5'],
  check: ['M4.8 12.6 9.7 17.5 19.2 6.8'],
  close: ['M6.5 6.5l11 11', 'M17.5 6.5l-11 11'],
  plus: ['M12 5.2v13.6', 'M5.2 12h13.6'],
  minus: ['M5.2 12h13.6'],
  download: ['M12 3.8v11', 'M7.6 10.4 12 14.8l4.4-4.4', 'M4 15.2v3.3A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5v-3.3'],
  play: ['M8.2 5.4v13.2a.6.6 0 0 0 .9.5l10-6.6a.6.6 0 0 0 0-1L9.1 4.9a.6.6 0 0 0-.9.5z'],
  pause: ['M8.6 5.5v13', 'M15.4 5.5v13'],
  sound: ['M4.5 9.5h3l4.5-3.8v12.6L7.5 14.5h-3z', 'M15.4 9.2a4 4 0 0 1 0 5.6', 'M17.9 6.8a7.4 7.4 0 0 1 0 10.4'],
  soundOff: ['M4.5 9.5h3l4.5-3.8v12.6L7.5 14.5h-3z', 'M15.6 9.6l4.8 4.8', 'M20.4 9.6l-4.8 4.8'],
  captions: [{ rect: [3.2, 5.6, 17.6, 12.8, 2] }, 'M7 12.6h4.2', 'M13.4 12.6h3.6', 'M7 15.2h2.6', 'M11.6 15.2h5.4'],
  fullscreen: ['M4.5 9V4.5H9', 'M15 4.5h4.5V9', 'M19.5 15v4.5H15', 'M9 19.5H4.5V15'],
  fullscreenExit: ['M9 4.5V9H4.5', 'M19.5 9H15V4.5', 'M15 19.5V15h4.5', 'M4.5 15H9v4.5'],
  refresh: [
    'M19.6 12.4a7.6 7.6 0 0 1-13.3 4.8',
    'M4.4 11.6a7.6 7.6 0 0 1 13.3-4.8',
    'M17.9 3.6v3.6h-3.6',
    'M6.1 20.4v-3.6h3.6',
  ],
  warning: ['M10.7 4.7 3.1 17.8a1.5 1.5 0 0 0 1.3 2.2h15.2a1.5 1.5 0 0 0 1.3-2.2L13.3 4.7a1.5 1.5 0 0 0-2.6 0z', 'M12 9.6v4.2', 'M12 16.9v.1'],
  info: ['M12 6.6v.1', 'M12 10.4v7.2'],
  lock: [{ rect: [5, 10.4, 14, 10, 2] }, 'M8 10.4V7.9a4 4 0 0 1 8 0v2.5', 'M12 14.4v2'],
  shield: ['M12 3.4 19 6v5.6c0 4.2-2.9 7.5-7 9-4.1-1.5-7-4.8-7-9V6z'],
  device: [{ rect: [3, 4.4, 18, 12, 1.8] }, 'M12 16.4V20', 'M8 20h8'],
  grid: [{ rect: [4, 4, 6.6, 6.6, 1.3] }, { rect: [13.4, 4, 6.6, 6.6, 1.3] }, { rect: [4, 13.4, 6.6, 6.6, 1.3] }, { rect: [13.4, 13.4, 6.6, 6.6, 1.3] }],
  user: [{ circle: [12, 8.4, 3.6] }, 'M5 20c.8-3.5 3.6-5.6 7-5.6s6.2 2.1 7 5.6'],
  settings: [{ circle: [12, 12, 4.6] }, rays(7.3, 9.1)],
  sun: [{ circle: [12, 12, 3.5] }, rays(6.2, 9.2)],
  moon: ['M19.6 14.6A8 8 0 0 1 9.4 4.4a8 8 0 1 0 10.2 10.2z'],
  logout: ['M10 4.2H5.7a1.5 1.5 0 0 0-1.5 1.5v12.6a1.5 1.5 0 0 0 1.5 1.5H10', 'M9.8 12h10', 'M16.4 8.6 19.8 12l-3.4 3.4'],
  mail: [{ rect: [3, 5.4, 18, 13.2, 2] }, 'M3.6 7.2 12 13l8.4-5.8'],
  search: [{ circle: [10.6, 10.6, 6.1] }, 'M15.2 15.2 20 20'],
  external: ['M18 13.4v4.6a1.5 1.5 0 0 1-1.5 1.5h-10A1.5 1.5 0 0 1 5 18V8a1.5 1.5 0 0 1 1.5-1.5h4.6', 'M14.4 4.5h5.1v5.1', 'M19.5 4.5 11 13'],
  clock: [{ circle: [12, 12, 8.5] }, 'M12 7.4V12l3.1 2'],
  eye: ['M2.6 12S6 5.6 12 5.6 21.4 12 21.4 12 18 18.4 12 18.4 2.6 12 2.6 12z', { circle: [12, 12, 2.9] }],
  wifi: ['M3.4 9.4a12.2 12.2 0 0 1 17.2 0', 'M6.4 12.5a7.9 7.9 0 0 1 11.2 0', 'M9.4 15.6a3.7 3.7 0 0 1 5.2 0', 'M12 19.2v.1'],
  support: [
    'M4.6 13.6v-1.8a7.4 7.4 0 0 1 14.8 0v1.8',
    { rect: [3.4, 12.8, 3.6, 5.6, 1.5] },
    { rect: [17, 12.8, 3.6, 5.6, 1.5] },
    'M18.8 18.4c0 1.6-1.6 2.4-3.6 2.4H13',
  ],
  more: [{ circle: [5.8, 12, 1.2] }, { circle: [12, 12, 1.2] }, { circle: [18.2, 12, 1.2] }],
  trash: [
    'M4.4 7h15.2',
    'M9.4 7V5.2a1 1 0 0 1 1-1h3.2a1 1 0 0 1 1 1V7',
    'M6.4 7l.9 12.3a1.5 1.5 0 0 0 1.5 1.4h6.4a1.5 1.5 0 0 0 1.5-1.4L17.6 7',
    'M10.2 11v5.6',
    'M13.8 11v5.6',
  ],
});

export const iconNames = Object.freeze(Object.keys(iconShapes));

export function shapesOf(name) {
  // Only the table's own names: "constructor" or "toString" would otherwise find the object's inherited members.
  return Object.hasOwn(iconShapes, name) ? iconShapes[name] : iconShapes.grid;
}
