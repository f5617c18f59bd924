"""Everyday text the documents lack: numbers spelled out, times, and short commands and
replies, so that short clips and single words are learned."""

import random

_EN_UNITS = "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen".split()
_EN_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()


def _en(n):
    if n < 20:
        return _EN_UNITS[n]
    if n < 100:
        return _EN_TENS[n // 10] + ("-" + _EN_UNITS[n % 10] if n % 10 else "")
    if n < 1000:
        return _EN_UNITS[n // 100] + " hundred" + (" and " + _en(n % 100) if n % 100 else "")
    return _en(n // 1000) + " thousand" + ((" and " if n % 1000 < 100 else " ") + _en(n % 1000) if n % 1000 else "")


_DE_UNITS = "null eins zwei drei vier fünf sechs sieben acht neun zehn elf zwölf dreizehn vierzehn fünfzehn sechzehn siebzehn achtzehn neunzehn".split()
_DE_TENS = "_ _ zwanzig dreißig vierzig fünfzig sechzig siebzig achtzig neunzig".split()


def _de(n, alone=True):
    if n == 1 and not alone:
        return "ein"
    if n < 20:
        return _DE_UNITS[n]
    if n < 100:
        unit = n % 10
        return (("ein" if unit == 1 else _DE_UNITS[unit]) + "und" if unit else "") + _DE_TENS[n // 10]
    if n < 1000:
        return _de(n // 100, False) + "hundert" + (_de(n % 100) if n % 100 else "")
    return _de(n // 1000, False) + "tausend" + (_de(n % 1000) if n % 1000 else "")


_FR_UNITS = "zéro un deux trois quatre cinq six sept huit neuf dix onze douze treize quatorze quinze seize dix-sept dix-huit dix-neuf".split()
_FR_TENS = "_ _ vingt trente quarante cinquante soixante soixante quatre-vingt quatre-vingt".split()


def _fr(n):
    if n < 20:
        return _FR_UNITS[n]
    if n < 100:
        tens, unit = n // 10, n % 10
        if tens in (7, 9):
            unit += 10
        base = _FR_TENS[tens]
        if unit == 0:
            return base + ("s" if tens == 8 else "")
        if unit in (1, 11) and tens != 8 and tens != 9:
            return base + " et " + _FR_UNITS[unit]
        return base + "-" + _FR_UNITS[unit]
    if n < 1000:
        h, rest = n // 100, n % 100
        head = "cent" if h == 1 else _FR_UNITS[h] + " cent" + ("s" if rest == 0 else "")
        return head + (" " + _fr(rest) if rest else "")
    t, rest = n // 1000, n % 1000
    head = "mille" if t == 1 else _fr(t) + " mille"
    return head + (" " + _fr(rest) if rest else "")


_ES_UNITS = ("cero uno dos tres cuatro cinco seis siete ocho nueve diez once doce trece catorce quince "
             "dieciséis diecisiete dieciocho diecinueve veinte veintiuno veintidós veintitrés veinticuatro "
             "veinticinco veintiséis veintisiete veintiocho veintinueve").split()
_ES_TENS = "_ _ _ treinta cuarenta cincuenta sesenta setenta ochenta noventa".split()
_ES_HUNDREDS = "_ ciento doscientos trescientos cuatrocientos quinientos seiscientos setecientos ochocientos novecientos".split()


def _es(n):
    if n < 30:
        return _ES_UNITS[n]
    if n < 100:
        return _ES_TENS[n // 10] + (" y " + _ES_UNITS[n % 10] if n % 10 else "")
    if n < 1000:
        if n == 100:
            return "cien"
        return _ES_HUNDREDS[n // 100] + (" " + _es(n % 100) if n % 100 else "")
    t, rest = n // 1000, n % 1000
    head = "mil" if t == 1 else _es(t).replace("uno", "ún") if t % 10 == 1 and t != 11 else _es(t)
    head = head if t == 1 else head + " mil"
    return head + (" " + _es(rest) if rest else "")


_IT_UNITS = ("zero uno due tre quattro cinque sei sette otto nove dieci undici dodici tredici quattordici "
             "quindici sedici diciassette diciotto diciannove").split()
_IT_TENS = "_ _ venti trenta quaranta cinquanta sessanta settanta ottanta novanta".split()


def _it(n):
    if n < 20:
        return _IT_UNITS[n]
    if n < 100:
        tens, unit = _IT_TENS[n // 10], n % 10
        if unit in (1, 8):
            tens = tens[:-1]
        word = tens + (_IT_UNITS[unit] if unit else "")
        return word[:-3] + "tré" if unit == 3 else word
    if n < 1000:
        h = n // 100
        return ("cento" if h == 1 else _IT_UNITS[h] + "cento") + (_it(n % 100) if n % 100 else "")
    t = n // 1000
    return ("mille" if t == 1 else _it(t) + "mila") + (_it(n % 1000) if n % 1000 else "")


_NL_UNITS = "nul een twee drie vier vijf zes zeven acht negen tien elf twaalf dertien veertien vijftien zestien zeventien achttien negentien".split()
_NL_TENS = "_ _ twintig dertig veertig vijftig zestig zeventig tachtig negentig".split()


def _nl(n):
    if n < 20:
        return _NL_UNITS[n]
    if n < 100:
        unit = n % 10
        if not unit:
            return _NL_TENS[n // 10]
        u = _NL_UNITS[unit]
        return u + ("ën" if u.endswith("e") else "en") + _NL_TENS[n // 10]
    if n < 1000:
        h = n // 100
        return ("honderd" if h == 1 else _NL_UNITS[h] + "honderd") + (_nl(n % 100) if n % 100 else "")
    t = n // 1000
    return ("duizend" if t == 1 else _nl(t) + "duizend") + (" " + _nl(n % 1000) if n % 1000 else "")


_PL_UNITS = ("zero jeden dwa trzy cztery pięć sześć siedem osiem dziewięć dziesięć jedenaście dwanaście "
             "trzynaście czternaście piętnaście szesnaście siedemnaście osiemnaście dziewiętnaście").split()
_PL_TENS = "_ _ dwadzieścia trzydzieści czterdzieści pięćdziesiąt sześćdziesiąt siedemdziesiąt osiemdziesiąt dziewięćdziesiąt".split()
_PL_HUNDREDS = "_ sto dwieście trzysta czterysta pięćset sześćset siedemset osiemset dziewięćset".split()


def _pl(n):
    if n < 20:
        return _PL_UNITS[n]
    if n < 100:
        return _PL_TENS[n // 10] + (" " + _PL_UNITS[n % 10] if n % 10 else "")
    if n < 1000:
        return _PL_HUNDREDS[n // 100] + (" " + _pl(n % 100) if n % 100 else "")
    t, rest = n // 1000, n % 1000
    if t == 1:
        head = "tysiąc"
    else:
        form = "tysiące" if t % 10 in (2, 3, 4) and t % 100 not in (12, 13, 14) else "tysięcy"
        head = _pl(t) + " " + form
    return head + (" " + _pl(rest) if rest else "")


NUMBER_WORDS = {"en": _en, "de": _de, "fr": _fr, "es": _es, "it": _it, "nl": _nl, "pl": _pl}


def number_words(n: int, lang: str) -> str:
    """0 <= n < 1,000,000 in words."""
    if not 0 <= n < 1_000_000:
        raise ValueError("number out of range")
    return NUMBER_WORDS[lang](n)


# Short commands, replies and questions, and templates around numbers ({n}).
PHRASES = {
    "en": ["Yes.", "No.", "Okay.", "Stop.", "Start.", "Cancel.", "Next.", "Back.", "Repeat that, please.",
           "Open the file.", "Close the window.", "Save the document.", "Call me later.", "Thank you.",
           "Good morning.", "Good night.", "Hello.", "Goodbye.", "Turn it up.", "Turn it down.", "Play music.",
           "What time is it?", "Where are you?", "How are you?", "I don't know.", "Wait a moment.",
           "Send the message.", "Delete this.", "Go to the next page.", "Read it again.", "Help.",
           "It is {n} o'clock.", "Page {n}.", "Number {n}.", "I need {n} minutes.", "Call {n}.",
           "The meeting is in room {n}.", "Set a timer for {n} minutes.", "{n} people are waiting.",
           "Turn to page {n}, please.", "It costs {n} euros."],
    "de": ["Ja.", "Nein.", "Okay.", "Stopp.", "Start.", "Abbrechen.", "Weiter.", "Zurück.", "Wiederhole das bitte.",
           "Öffne die Datei.", "Schließ das Fenster.", "Speichere das Dokument.", "Ruf mich später an.", "Danke.",
           "Guten Morgen.", "Gute Nacht.", "Hallo.", "Auf Wiedersehen.", "Lauter.", "Leiser.", "Spiel Musik.",
           "Wie spät ist es?", "Wo bist du?", "Wie geht es dir?", "Ich weiß es nicht.", "Warte einen Moment.",
           "Schick die Nachricht.", "Lösch das.", "Geh zur nächsten Seite.", "Lies es noch einmal.", "Hilfe.",
           "Es ist {n} Uhr.", "Seite {n}.", "Nummer {n}.", "Ich brauche {n} Minuten.", "Ruf {n} an.",
           "Das Treffen ist in Raum {n}.", "Stell einen Timer auf {n} Minuten.", "{n} Leute warten.",
           "Schlag bitte Seite {n} auf.", "Das kostet {n} Euro."],
    "fr": ["Oui.", "Non.", "D'accord.", "Stop.", "Commencer.", "Annuler.", "Suivant.", "Retour.", "Répète, s'il te plaît.",
           "Ouvre le fichier.", "Ferme la fenêtre.", "Enregistre le document.", "Rappelle-moi plus tard.", "Merci.",
           "Bonjour.", "Bonne nuit.", "Salut.", "Au revoir.", "Plus fort.", "Moins fort.", "Mets de la musique.",
           "Quelle heure est-il?", "Où es-tu?", "Comment vas-tu?", "Je ne sais pas.", "Attends un moment.",
           "Envoie le message.", "Supprime ça.", "Va à la page suivante.", "Relis-le.", "Au secours.",
           "Il est {n} heures.", "Page {n}.", "Numéro {n}.", "J'ai besoin de {n} minutes.", "Appelle le {n}.",
           "La réunion est dans la salle {n}.", "Mets un minuteur de {n} minutes.", "{n} personnes attendent.",
           "Ouvrez à la page {n}, s'il vous plaît.", "Ça coûte {n} euros."],
    "es": ["Sí.", "No.", "Vale.", "Para.", "Empieza.", "Cancelar.", "Siguiente.", "Atrás.", "Repítelo, por favor.",
           "Abre el archivo.", "Cierra la ventana.", "Guarda el documento.", "Llámame más tarde.", "Gracias.",
           "Buenos días.", "Buenas noches.", "Hola.", "Adiós.", "Más alto.", "Más bajo.", "Pon música.",
           "¿Qué hora es?", "¿Dónde estás?", "¿Cómo estás?", "No lo sé.", "Espera un momento.",
           "Envía el mensaje.", "Borra esto.", "Ve a la página siguiente.", "Léelo otra vez.", "Ayuda.",
           "Son las {n}.", "Página {n}.", "Número {n}.", "Necesito {n} minutos.", "Llama al {n}.",
           "La reunión es en la sala {n}.", "Pon un temporizador de {n} minutos.", "{n} personas esperan.",
           "Abran la página {n}, por favor.", "Cuesta {n} euros."],
    "it": ["Sì.", "No.", "Va bene.", "Ferma.", "Inizia.", "Annulla.", "Avanti.", "Indietro.", "Ripeti, per favore.",
           "Apri il file.", "Chiudi la finestra.", "Salva il documento.", "Richiamami più tardi.", "Grazie.",
           "Buongiorno.", "Buonanotte.", "Ciao.", "Arrivederci.", "Più forte.", "Più piano.", "Metti la musica.",
           "Che ore sono?", "Dove sei?", "Come stai?", "Non lo so.", "Aspetta un momento.",
           "Invia il messaggio.", "Cancella questo.", "Vai alla pagina successiva.", "Rileggilo.", "Aiuto.",
           "Sono le {n}.", "Pagina {n}.", "Numero {n}.", "Mi servono {n} minuti.", "Chiama il {n}.",
           "La riunione è nella sala {n}.", "Imposta un timer di {n} minuti.", "{n} persone aspettano.",
           "Aprite a pagina {n}, per favore.", "Costa {n} euro."],
    "nl": ["Ja.", "Nee.", "Oké.", "Stop.", "Begin.", "Annuleren.", "Volgende.", "Terug.", "Herhaal dat alsjeblieft.",
           "Open het bestand.", "Sluit het venster.", "Sla het document op.", "Bel me later.", "Dank je.",
           "Goedemorgen.", "Goedenacht.", "Hallo.", "Tot ziens.", "Harder.", "Zachter.", "Speel muziek.",
           "Hoe laat is het?", "Waar ben je?", "Hoe gaat het?", "Ik weet het niet.", "Wacht even.",
           "Stuur het bericht.", "Verwijder dit.", "Ga naar de volgende pagina.", "Lees het nog eens.", "Help.",
           "Het is {n} uur.", "Pagina {n}.", "Nummer {n}.", "Ik heb {n} minuten nodig.", "Bel {n}.",
           "De vergadering is in zaal {n}.", "Zet een timer op {n} minuten.", "{n} mensen wachten.",
           "Sla pagina {n} open, alsjeblieft.", "Het kost {n} euro."],
    "pl": ["Tak.", "Nie.", "Dobrze.", "Stop.", "Start.", "Anuluj.", "Dalej.", "Wstecz.", "Powtórz, proszę.",
           "Otwórz plik.", "Zamknij okno.", "Zapisz dokument.", "Zadzwoń później.", "Dziękuję.",
           "Dzień dobry.", "Dobranoc.", "Cześć.", "Do widzenia.", "Głośniej.", "Ciszej.", "Włącz muzykę.",
           "Która jest godzina?", "Gdzie jesteś?", "Jak się masz?", "Nie wiem.", "Poczekaj chwilę.",
           "Wyślij wiadomość.", "Usuń to.", "Przejdź do następnej strony.", "Przeczytaj to jeszcze raz.", "Pomocy.",
           "Jest godzina {n}.", "Strona {n}.", "Numer {n}.", "Potrzebuję {n} minut.", "Zadzwoń pod {n}.",
           "Spotkanie jest w sali {n}.", "Ustaw minutnik na {n} minut.", "Czeka {n} osób.",
           "Otwórzcie stronę {n}, proszę.", "To kosztuje {n} euro."],
}


def _capital(text):
    return text[:1].upper() + text[1:]


def everyday_sentences(lang: str, seed: int = 7, random_numbers: int = 1500, filled: int = 3000):
    """Numbers 0-120 and random larger ones alone, the phrases, and the number templates
    filled with random numbers."""
    rng = random.Random(f"{seed}:{lang}")
    out = [_capital(number_words(n, lang)) for n in range(121)]
    out += [_capital(number_words(rng.choice([rng.randint(100, 999), rng.randint(1000, 9999),
                                              rng.randint(10000, 999999)]), lang)) for _ in range(random_numbers)]
    plain = [p for p in PHRASES[lang] if "{n}" not in p]
    templates = [p for p in PHRASES[lang] if "{n}" in p]
    out += plain
    for _ in range(filled):
        n = rng.choice([rng.randint(1, 12), rng.randint(1, 60), rng.randint(1, 500)])
        out.append(_capital(rng.choice(templates).replace("{n}", number_words(n, lang))))
    return out
