#!/usr/bin/env bash
# Makes the transcriber's long test recording: seven everyday sentences in each
# of the model's seven languages (espeak-ng's voices), each trimmed of the
# voice's own leading and trailing silence and followed by 0.9 s of silence,
# about three minutes at 22050 Hz mono 16-bit PCM (the transcriber resamples
# it). Beside it, a table of where each sentence's speech starts and ends.
#   make-multilingual.sh OUT_DIR   ->  OUT_DIR/multilingual.wav, OUT_DIR/multilingual.tsv
# Needs espeak-ng and sox.
set -euo pipefail
out=${1:?usage: make-multilingual.sh OUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sentences=(
  "en|Good morning, the kettle is on and the bread is warm."
  "en|We will walk to the market after breakfast."
  "en|Please bring the blue basket and a list of what we need."
  "en|The weather is cold today, so wear a heavy coat."
  "en|On the way home we can stop at the library."
  "en|My sister wants to borrow a book about gardens."
  "en|Tomorrow we plan to visit our friends by the sea."
  "de|Heute Morgen scheint die Sonne über dem Garten."
  "de|Wir fahren am Wochenende zu unseren Großeltern."
  "de|Der Zug nach Berlin hat zehn Minuten Verspätung."
  "de|Kannst du bitte das Fenster in der Küche schließen?"
  "de|Am Abend lesen die Kinder ein Buch über Tiere."
  "de|Meine Schwester kocht heute eine Suppe mit Gemüse."
  "de|Im Sommer gehen wir oft im See schwimmen."
  "fr|Le matin, nous buvons du café dans la cuisine."
  "fr|La boulangerie du village ouvre à sept heures."
  "fr|Mon frère joue au football avec ses amis le samedi."
  "fr|Il pleut beaucoup en automne dans cette région."
  "fr|Nous allons visiter le musée demain après-midi."
  "fr|Ma grand-mère habite dans une petite maison près de la mer."
  "fr|Le soir, les enfants regardent un film à la télévision."
  "es|Mi hermana trabaja en un hospital de la ciudad."
  "es|Esta tarde vamos a comprar fruta en el mercado."
  "es|El perro duerme junto a la puerta de la casa."
  "es|En verano nadamos en el mar todos los días."
  "es|La cena estará lista a las nueve de la noche."
  "es|Los niños juegan al fútbol en el parque cada tarde."
  "es|Mañana vamos a visitar a nuestros abuelos en el pueblo."
  "it|La mattina prendo il treno per andare al lavoro."
  "it|Mia madre prepara una torta per il compleanno."
  "it|Il negozio all'angolo vende pane fresco e formaggio."
  "it|Domenica andiamo in montagna con gli amici."
  "it|I bambini giocano nel parco dopo la scuola."
  "it|Stasera mangiamo la pizza a casa di mio fratello."
  "it|In primavera gli alberi del giardino sono pieni di fiori."
  "nl|Vandaag fietsen we samen naar het strand."
  "nl|De winkel in onze straat gaat om negen uur open."
  "nl|Mijn vader drinkt elke ochtend een kopje thee."
  "nl|In de winter schaatsen de kinderen op het meer."
  "nl|We eten vanavond soep met vers brood."
  "nl|Mijn zus werkt in een ziekenhuis in de stad."
  "nl|Morgen gaan we met de trein naar Amsterdam."
  "pl|Rano pijemy herbatę w kuchni przy oknie."
  "pl|Mój brat mieszka w małym domu nad rzeką."
  "pl|W sobotę idziemy do kina z przyjaciółmi."
  "pl|Latem często jeździmy rowerem do lasu."
  "pl|Babcia piecze ciasto z jabłkami na niedzielę."
  "pl|Dzieci bawią się w ogrodzie po szkole."
  "pl|Jutro pojedziemy pociągiem do Krakowa."
)

parts=()
start=0
: > "$work/table.tsv"
for i in "${!sentences[@]}"; do
  lang=${sentences[$i]%%|*}
  text=${sentences[$i]#*|}
  espeak-ng -v "$lang" -s 150 -w "$work/raw$i.wav" "$text"
  # The voice's own silence at both ends goes, so the table's times are the speech's.
  sox -D "$work/raw$i.wav" -c 1 -b 16 "$work/speech$i.wav" \
    silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse
  length=$(soxi -D "$work/speech$i.wav")
  sox -D "$work/speech$i.wav" "$work/part$i.wav" pad 0 0.9
  awk -v s="$start" -v l="$length" -v lang="$lang" -v text="$text" \
    'BEGIN { printf "%.3f\t%.3f\t%s\t%s\n", s, s + l, lang, text }' >> "$work/table.tsv"
  start=$(awk -v s="$start" -v p="$(soxi -D "$work/part$i.wav")" 'BEGIN { printf "%.6f", s + p }')
  parts+=("$work/part$i.wav")
done
sox -D "${parts[@]}" "$work/multilingual.wav"
mv "$work/multilingual.wav" "$out/multilingual.wav"
mv "$work/table.tsv" "$out/multilingual.tsv"
