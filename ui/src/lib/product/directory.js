// The apps the launcher knows by name: the managed product and the one announced next. The home page draws its
// card and announcement from these rows; the library and product pages take a product's game from them.

export const productDirectory = Object.freeze({
  directoryVersion: 1,
  rows: Object.freeze([
    Object.freeze({ key: 'corvane-overlay', name: 'Corvane Overlay', category: 'Dota 2', availability: 'released', price: 'subscription' }),
    Object.freeze({ key: 'ostrel', name: 'Kelvorn', category: 'Dota 2', availability: 'soon', price: 'free' }),
  ]),
});

/** The row of `key`, or undefined. */
export function directoryRowOf(key) {
  return productDirectory.rows.find((row) => row.key === key);
}

/** The game category of the product `key`, or undefined when the directory has no such row. */
export function categoryOf(key) {
  return directoryRowOf(key)?.category;
}
